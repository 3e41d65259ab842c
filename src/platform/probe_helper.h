#pragma once
// The window's side of hopscan-probe: starts the helper as a child with two
// pipes, speaks its line protocol (probe_protocol.h) and never waits for it
// longer than a request's timeout and a grace period, so a dead or stuck
// helper cannot hang the caller. Safe to call from any one thread at a time
// or several (a mutex serialises requests); no Qt objects.

#include "platform/probe_protocol.h"

#include <sys/types.h>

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

    // One echo; nothing when the helper did not answer in time (it is then
    // stopped, and started again by the next Ready()).
    std::optional<probe_protocol::Answer> Echo(const probe_protocol::EchoRequest& request);
    // Any request line (newline included) and the answer carrying `tag`.
    std::optional<probe_protocol::Answer> Ask(const std::string& line, uint32_t tag, int waitMs);

    // The running helper's process id, 0 when none runs.
    pid_t pid();

private:
    bool StartLocked();
    void StopLocked();
    std::optional<std::string> ReadLineLocked(int64_t deadlineMs);
    std::optional<probe_protocol::Answer> AskLocked(const std::string& line, uint32_t tag, int waitMs);

    std::mutex mutex_;
    std::string path_;
    std::string refusal_;
    pid_t pid_ = 0;
    int toHelper_ = -1;
    int fromHelper_ = -1;
    std::string buffered_;
    uint32_t nextTag_ = 1;
};

// The helper of this program, found beside or below its executable; kept for
// the life of the process.
ProbeHelper& Shared();

}  // namespace probe_helper
