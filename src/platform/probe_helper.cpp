/*
 * Runs a probing helper program as a child process and exchanges newline-ended text lines with it
 * over two pipes, one for requests and one for answers. Each public call takes the mutex and then
 * calls a *Locked method, so those methods assume the lock is already held. StartLocked spawns the
 * child with an empty environment and accepts it only if it writes "ready" within kStartWaitMs;
 * otherwise it records a refusal reason and kills the child. AskLocked writes a request and reads
 * lines until one carries the wanted tag. A write failure, a timeout, end of file or a flood stops
 * the helper, and the next request starts a new one. buffered_ holds a partial line between reads.
 */
#include "platform/probe_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits.h>

namespace probe_helper {

namespace {

constexpr const char* kHelperName = "hopscan-probe";
// Time for the helper to start, and slack beyond an echo's own timeout (its
// rate limit may hold a request back briefly).
constexpr int kStartWaitMs = 3000;
// For example, an echo with a 1000 ms timeout is waited for at most 3000 ms in all.
constexpr int kGraceMs = 2000;

int64_t NowMs()
{
    // The clock is monotonic, so deadlines do not move when the wall clock is stepped.
    return probe_protocol::MonotonicMicroseconds() / 1000;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    // stat follows links, so a link to an executable regular file also qualifies; access tests
    // execute permission for the real user id.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string ExecutableDirectory()
{
    char path[PATH_MAX];
    // readlink does not add a terminator, so the length n is used to build the string. A failure
    // yields an empty directory.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string file(path, size_t(n));
    // For example, "/usr/bin/prog" yields "/usr/bin".
    return file.substr(0, file.rfind('/'));
}

// Writes without letting a closed pipe raise SIGPIPE in the window: the
// signal is held back for this thread and any pending one is taken.
bool WriteWithoutSigpipe(int fd, const std::string& text)
{
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // While SIGPIPE is blocked, writing to a pipe whose reader is gone fails with EPIPE and does
    // not end the process.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t written = 0;
    bool ok = true;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure, so the loop cannot spin.
        if (n <= 0) {
            ok = false;
            break;
        }
        written += size_t(n);
    }
    if (!ok && errno == EPIPE) {
        const timespec none{0, 0};
        // The zero timeout takes the pending SIGPIPE without waiting, so that restoring the mask
        // does not deliver it.
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

}  // namespace

std::string FindHelper(const std::string& executableDirectory)
{
    // The directory beside the executable is tried before the install path, so a build tree's own
    // helper wins.
    for (const std::string& candidate :
         {executableDirectory + '/' + kHelperName,
          executableDirectory + '/' + HOPSCAN_BIN_TO_LIBEXEC + "/hopscan/" + kHelperName}) {
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

ProbeHelper::ProbeHelper(std::string path) : path_(std::move(path)) {}

ProbeHelper::~ProbeHelper()
{
    // The fds are only closed here. The child is neither signalled nor waited for.
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
}

bool ProbeHelper::Ready()
{
    std::lock_guard lock(mutex_);
    // A nonzero pid_ means a helper is already running. Otherwise a start is tried, which also
    // sets refusal_.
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
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below give the
    // child fresh copies as stdin and stdout, and those copies do not carry the flag.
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
    // posix_spawn takes an argv of non-const char pointers, so the name sits in a writable array.
    char name[] = "hopscan-probe";
    char* const argv[] = {name, nullptr};
    char* const noEnvironment[] = {nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, path_.c_str(), &actions, nullptr, argv, noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends. If it held the write end of the output pipe, reads
    // would never see end of file after the child died.
    close(input[0]);
    close(output[1]);
    // The fds are stored before the spawn result is checked, so that StopLocked closes them on
    // failure too. pid_ is still 0 then, so nothing is killed.
    toHelper_ = input[1];
    fromHelper_ = output[0];
    // Leftover text from an earlier helper must not become the start of this helper's first line.
    buffered_.clear();
    if (spawned != 0) {
        StopLocked();
        refusal_ = "cannot-start";
        return false;
    }
    pid_ = child;
    const auto greeting = ReadLineLocked(NowMs() + kStartWaitMs);
    if (greeting == "ready") {
        refusal_.clear();
        return true;
    }
    // The 12 characters skipped are "unavailable ", so "unavailable no-cap-net-raw" leaves
    // "no-cap-net-raw". A timeout, end of file or any other line gives "no-greeting".
    refusal_ = greeting && greeting->starts_with("unavailable ") ? greeting->substr(12) : "no-greeting";
    StopLocked();
    return false;
}

void ProbeHelper::StopLocked()
{
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
    toHelper_ = fromHelper_ = -1;
    if (pid_ > 0) {
        // SIGKILL cannot be caught, so the blocking waitpid returns promptly and reaps the child.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
}

std::optional<std::string> ProbeHelper::ReadLineLocked(int64_t deadlineMs)
{
    for (;;) {
        // A single read can bring several lines, so lines already buffered are returned before the
        // pipe is polled again.
        const size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        // The remaining time is recomputed on each pass, so interrupted polls and partial reads
        // never stretch the total wait past the deadline.
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0) return std::nullopt;
        pollfd p{fromHelper_, POLLIN, 0};
        const int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(fromHelper_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 means the helper closed its stdout.
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, size_t(n));
        // An answer is far shorter; a helper that floods us is stopped.
        if (buffered_.size() > 1 << 16) return std::nullopt;
    }
}

std::optional<probe_protocol::Answer> ProbeHelper::AskLocked(const std::string& line, uint32_t tag,
                                                            int waitMs)
{
    // The helper is started lazily by the first request after it was stopped or never ran.
    if (pid_ == 0 && !StartLocked()) return std::nullopt;
    if (WriteWithoutSigpipe(toHelper_, line)) {
        const int64_t deadline = NowMs() + waitMs + kGraceMs;
        // The loop ends when ReadLineLocked gives nothing: at the deadline, at end of file, or on
        // a flood.
        while (const auto text = ReadLineLocked(deadline)) {
            const auto answer = probe_protocol::ParseAnswer(
                {reinterpret_cast<const uint8_t*>(text->data()), text->size()});
            // Answers to requests given up earlier are passed over.
            if (answer && answer->tag == tag) return answer;
        }
    }
    // Reached on a failed write or on no matching answer. Stopping the helper discards any
    // half-read line and late answers, so a later request starts clean.
    StopLocked();
    return std::nullopt;
}

std::optional<probe_protocol::Answer> ProbeHelper::Ask(const std::string& line, uint32_t tag, int waitMs)
{
    std::lock_guard lock(mutex_);
    return AskLocked(line, tag, waitMs);
}

std::optional<probe_protocol::Answer> ProbeHelper::Echo(const probe_protocol::EchoRequest& request)
{
    std::lock_guard lock(mutex_);
    probe_protocol::EchoRequest tagged = request;
    // The tag wraps from UINT32_MAX back to 1, skipping 0, because ParseRequest refuses tag 0 as
    // "bad-tag".
    tagged.tag = nextTag_++;
    if (nextTag_ == 0) nextTag_ = 1;
    return AskLocked(probe_protocol::FormatRequest(tagged), tagged.tag, int(tagged.timeoutMs));
}

ProbeHelper& Shared()
{
    // A function-local static is built once, on the first call, and its initialization is
    // thread-safe. The helper process itself starts only on the first request or Ready.
    static ProbeHelper helper(FindHelper(ExecutableDirectory()));
    return helper;
}

}  // namespace probe_helper
