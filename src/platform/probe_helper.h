#pragma once
// The program's side of hopscan-probe: starts the helper as a child with two
// pipes and speaks its line protocol (probe_protocol.h). Many requests may be
// outstanding at once, each known by its tag; answers are read as they come,
// in any order, and kept for their tag until it is taken or forgotten. The
// one-at-a-time calls (Echo, Ask) never wait longer than a request's timeout
// and a grace period, so a dead or stuck helper cannot hang the caller. Every
// call may come from any thread (a mutex guards the state); no Qt objects.

#include "platform/probe_protocol.h"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace probe_helper {

// The helper that belongs to the executable in `executableDirectory`: beside
// it (a build tree), or in the installed libexec/hopscan. Never looked up
// through PATH. Empty when neither file is there.
std::string FindHelper(const std::string& executableDirectory);

class ProbeHelper {
public:
    explicit ProbeHelper(std::string path);
    // Closes the helper's input, which ends it.
    ~ProbeHelper();
    ProbeHelper(const ProbeHelper&) = delete;
    ProbeHelper& operator=(const ProbeHelper&) = delete;

    // Starts the helper unless it runs; true when it is ready for requests.
    bool Ready();
    // Why the helper is not ready: "missing", or its own reason
    // ("no-cap-net-raw", ...).
    std::string Refusal();

    // Sends one echo (its tag is chosen here) and returns at once with the
    // tag its answer will carry; nothing when no helper runs or can be
    // started, or the request could not be written (the helper is then stopped).
    std::optional<uint32_t> Submit(const probe_protocol::EchoRequest& request);
    // Readable when answers have come, for a poll beside other descriptors;
    // -1 when no helper runs. Valid until a call here stops the helper.
    int AnswerFd();
    // Reads, without waiting, the answers that have come, and keeps those of
    // outstanding tags (others are dropped). False when the helper has gone
    // (its output closed, or it flooded): it is then stopped, and every
    // outstanding request with it.
    bool ReadAnswers();
    // The answer to `tag` once ReadAnswers has kept it; the tag is then done.
    std::optional<probe_protocol::Answer> TakeAnswer(uint32_t tag);
    // A request given up: its answer, should it still come, is dropped.
    void Forget(uint32_t tag);

    // One echo, waited for; nothing when the helper did not answer in time (it
    // is then stopped, and started again by the next request).
    std::optional<probe_protocol::Answer> Echo(const probe_protocol::EchoRequest& request);
    // Any request line (newline included) and the answer carrying `tag`.
    std::optional<probe_protocol::Answer> Ask(const std::string& line, uint32_t tag, int waitMs);

    // The running helper's process id, 0 when none runs.
    pid_t pid();

private:
    bool StartLocked();
    void StopLocked();
    std::optional<std::string> ReadGreetingLocked(int64_t deadlineMs);
    bool ReadAnswersLocked();
    bool WriteLocked(const std::string& line, uint32_t tag);
    std::optional<probe_protocol::Answer> TakeAnswerLocked(uint32_t tag);
    uint32_t NewTagLocked();
    std::optional<probe_protocol::Answer> AwaitLocked(std::unique_lock<std::mutex>& lock, uint32_t tag,
                                                     int64_t deadlineMs);

    std::mutex mutex_;
    std::string path_;
    std::string refusal_;
    pid_t pid_ = 0;
    int toHelper_ = -1;
    int fromHelper_ = -1;
    std::string buffered_;  // the start of a line not yet whole
    uint32_t nextTag_ = 1;
    // Outstanding tags, and the answer of each once it has come.
    std::map<uint32_t, std::optional<probe_protocol::Answer>> outstanding_;
};

// The helper of this program, found beside or below its executable; kept for
// the life of the process.
ProbeHelper& Shared();

}  // namespace probe_helper
