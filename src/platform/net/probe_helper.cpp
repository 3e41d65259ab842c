/*
 * Runs the privileged echo helper as a child over two pipes. Request lines go to its stdin and
 * answer lines come back on its stdout, matched by tag. Under one mutex, StartLocked spawns the
 * child and waits for its greeting. WriteLocked registers a tag in outstanding_ and sends the
 * line. ReadAnswersLocked parses whole lines and files each answer under its tag until
 * TakeAnswerLocked claims it. Echo and Ask block in AwaitLocked, while Submit, AnswerFd,
 * ReadAnswers and TakeAnswer let a caller poll. Any pipe failure, overlong line or timeout stops
 * the child and clears all state, and the next write starts it again.
 */
#include "platform/net/probe_helper.h"

#include "platform/companion_programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace probe_helper {

namespace {

constexpr const char* kHelperName = "hopscan-probe";
// Time for the helper to start, and slack beyond an echo's own timeout (its
// rate limit may hold a request back briefly).
constexpr int kStartWaitMs = 3000;
// This is added to the caller's own timeout in Echo and Ask, so a 1000 ms echo waits up to 3000 ms
// before the helper is stopped.
constexpr int kGraceMs = 2000;
// A waiting caller looks for its answer at least this often.
constexpr int kWaitSliceMs = 20;
// An answer is far shorter; a helper that sends more without a line's end is stopped.
constexpr size_t kMostUnfinishedLine = 1 << 16;
// Reads of 4 KiB taken in one go before the caller gets on with its other work.
constexpr int kChunksPerRead = 64;

int64_t NowMs()
{
    return probe_protocol::MonotonicMicroseconds() / 1000;
}

// Writes without letting a closed pipe raise SIGPIPE in the window: the
// signal is held back for this thread and any pending one is taken.
bool WriteWithoutSigpipe(int fd, const std::string& text)
{
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t written = 0;
    bool ok = true;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += size_t(n);
    }
    // With SIGPIPE blocked, a write to a closed pipe leaves the signal pending. The zero-timeout
    // sigtimedwait takes it, so restoring the mask does not deliver it.
    if (!ok && errno == EPIPE) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // With a zero timeout this reports at once whether data or the pipe's end is waiting.
    return poll(&p, 1, 0) > 0;
}

// Appends what one read of `fd` gives, waiting at most waitMs for it; false at
// the pipe's end or when nothing came in time.
bool ReadChunk(int fd, int waitMs, std::string& into)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(chunk, size_t(n));
        return true;
    }
}

}  // namespace

std::string FindHelper(const std::string& executableDirectory)
{
    return platform::FindCompanionProgram(executableDirectory, kHelperName);
}

ProbeHelper::ProbeHelper(std::string path) : path_(std::move(path)) {}

ProbeHelper::~ProbeHelper()
{
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
}

bool ProbeHelper::Ready()
{
    std::lock_guard lock(mutex_);
    // A non-zero pid_ means a child was started and has not been stopped since; otherwise one is
    // started now, under the lock.
    return pid_ != 0 || StartLocked();
}

std::string ProbeHelper::Refusal()
{
    std::lock_guard lock(mutex_);
    return refusal_;
}

pid_t ProbeHelper::pid()
{
    std::lock_guard lock(mutex_);
    return pid_;
}

bool ProbeHelper::StartLocked()
{
    if (path_.empty()) {
        refusal_ = "missing";
        return false;
    }
    int input[2], output[2];
    // O_CLOEXEC keeps these ends out of other children; the dup2 actions below make stdin and
    // stdout copies that survive exec.
    if (pipe2(input, O_CLOEXEC) != 0) return false;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char name[] = "hopscan-probe";
    char* const argv[] = {name, nullptr};
    char* const noEnvironment[] = {nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, path_.c_str(), &actions, nullptr, argv, noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that its reads see the end of the pipe once the child
    // exits.
    close(input[0]);
    close(output[1]);
    toHelper_ = input[1];
    fromHelper_ = output[0];
    buffered_.clear();
    // The pipe ends are stored first so that StopLocked can close them when the spawn fails. pid_
    // is still 0 then, so nothing is killed.
    if (spawned != 0) {
        StopLocked();
        refusal_ = "cannot-start";
        return false;
    }
    pid_ = child;
    const auto greeting = ReadGreetingLocked(NowMs() + kStartWaitMs);
    if (greeting == "ready") {
        refusal_.clear();
        return true;
    }
    // A greeting "unavailable <reason>" records what follows its 12-character prefix. No line in
    // time, or any other line, records "no-greeting".
    refusal_ = greeting && greeting->starts_with("unavailable ") ? greeting->substr(12) : "no-greeting";
    StopLocked();
    return false;
}

void ProbeHelper::StopLocked()
{
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
    toHelper_ = fromHelper_ = -1;
    buffered_.clear();
    outstanding_.clear();
    if (pid_ > 0) {
        // SIGKILL followed by a blocking waitpid reaps the child, so no zombie is left behind.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
}

std::optional<std::string> ProbeHelper::ReadGreetingLocked(int64_t deadlineMs)
{
    for (;;) {
        const size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const int64_t left = deadlineMs - NowMs();
        // The wait gives up at the deadline, at the end of the pipe, or once more than 64 KiB
        // arrives without a newline.
        if (left <= 0 || !ReadChunk(fromHelper_, int(left), buffered_) || buffered_.size() > kMostUnfinishedLine)
            return std::nullopt;
    }
}

bool ProbeHelper::ReadAnswersLocked()
{
    if (pid_ == 0) return false;
    // At most 64 chunks of up to 4 KiB are read per call, so a steady stream of answers cannot
    // hold the caller here without end.
    for (int chunk = 0; chunk < kChunksPerRead && Readable(fromHelper_); ++chunk) {
        if (!ReadChunk(fromHelper_, 0, buffered_)) {
            StopLocked();
            return false;
        }
        size_t newline;
        while ((newline = buffered_.find('\n')) != std::string::npos) {
            const auto answer = probe_protocol::ParseAnswer(
                {reinterpret_cast<const uint8_t*>(buffered_.data()), newline});
            buffered_.erase(0, newline + 1);
            // Answers to requests given up (or never made) are passed over.
            if (!answer) continue;
            const auto found = outstanding_.find(answer->tag);
            // Only a tag that is still outstanding and not yet answered takes the answer. A second
            // answer for the same tag is ignored, and so is an answer for a forgotten tag.
            if (found != outstanding_.end() && !found->second) found->second = *answer;
        }
        if (buffered_.size() > kMostUnfinishedLine) {
            StopLocked();
            return false;
        }
    }
    return true;
}

bool ProbeHelper::WriteLocked(const std::string& line, uint32_t tag)
{
    if (pid_ == 0 && !StartLocked()) return false;
    // The tag is registered before the write, so its answer is kept whenever any caller next reads
    // the pipe.
    outstanding_[tag] = std::nullopt;
    if (WriteWithoutSigpipe(toHelper_, line)) return true;
    StopLocked();
    return false;
}

std::optional<probe_protocol::Answer> ProbeHelper::AwaitLocked(std::unique_lock<std::mutex>& lock, uint32_t tag,
                                                              int64_t deadlineMs)
{
    for (;;) {
        if (!ReadAnswersLocked()) return std::nullopt;
        if (auto answer = TakeAnswerLocked(tag)) return answer;
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0) break;
        // The lock is let go while waiting, so other callers' requests go on;
        // in slices, so an answer another caller read for this tag is seen soon.
        pollfd p{fromHelper_, POLLIN, 0};
        lock.unlock();
        poll(&p, 1, int(std::min<int64_t>(left, kWaitSliceMs)));
        lock.lock();
    }
    // A timeout stops the whole helper, which drops every caller's outstanding tags; the next
    // write restarts it.
    StopLocked();
    return std::nullopt;
}

std::optional<probe_protocol::Answer> ProbeHelper::TakeAnswerLocked(uint32_t tag)
{
    const auto found = outstanding_.find(tag);
    if (found == outstanding_.end() || !found->second) return std::nullopt;
    auto answer = std::move(found->second);
    outstanding_.erase(found);
    return answer;
}

uint32_t ProbeHelper::NewTagLocked()
{
    // Never 0 (the helper's tag for an unreadable line), never one still outstanding.
    while (nextTag_ == 0 || outstanding_.contains(nextTag_)) ++nextTag_;
    return nextTag_++;
}

std::optional<uint32_t> ProbeHelper::Submit(const probe_protocol::EchoRequest& request)
{
    std::lock_guard lock(mutex_);
    probe_protocol::EchoRequest tagged = request;
    tagged.tag = NewTagLocked();
    if (!WriteLocked(probe_protocol::FormatRequest(tagged), tagged.tag)) return std::nullopt;
    return tagged.tag;
}

int ProbeHelper::AnswerFd()
{
    std::lock_guard lock(mutex_);
    // This is -1 while no helper runs, so a polling caller knows there is nothing to wait for.
    return pid_ != 0 ? fromHelper_ : -1;
}

bool ProbeHelper::ReadAnswers()
{
    std::lock_guard lock(mutex_);
    return ReadAnswersLocked();
}

std::optional<probe_protocol::Answer> ProbeHelper::TakeAnswer(uint32_t tag)
{
    std::lock_guard lock(mutex_);
    return TakeAnswerLocked(tag);
}

void ProbeHelper::Forget(uint32_t tag)
{
    std::lock_guard lock(mutex_);
    outstanding_.erase(tag);
}

std::optional<probe_protocol::Answer> ProbeHelper::Ask(const std::string& line, uint32_t tag, int waitMs)
{
    std::unique_lock lock(mutex_);
    // Ask sends the caller's line and tag as given, whereas Echo picks a fresh tag itself.
    if (!WriteLocked(line, tag)) return std::nullopt;
    return AwaitLocked(lock, tag, NowMs() + waitMs + kGraceMs);
}

std::optional<probe_protocol::Answer> ProbeHelper::Echo(const probe_protocol::EchoRequest& request)
{
    std::unique_lock lock(mutex_);
    probe_protocol::EchoRequest tagged = request;
    tagged.tag = NewTagLocked();
    if (!WriteLocked(probe_protocol::FormatRequest(tagged), tagged.tag)) return std::nullopt;
    return AwaitLocked(lock, tagged.tag, NowMs() + int64_t(tagged.timeoutMs) + kGraceMs);
}

ProbeHelper& Shared()
{
    static ProbeHelper helper(FindHelper(platform::OwnExecutableDirectory()));
    return helper;
}

}  // namespace probe_helper
