#pragma once
// A trace's first probes, sent in the program's first millisecond. Loading
// QtCore and the rest of the program takes some milliseconds; sent after
// that, every probe of a quick trace would come back that much later. The
// first wave goes out before, its answers wait in the sockets with their
// kernel stamps, and the trace takes the probes over as if it had sent them.

#include "tracing/probe_network.h"

#include <memory>
#include <optional>
#include <string>

namespace tracing {

struct EarlyTraceRequest {
    Protocol protocol = Protocol::Udp;
    std::string target;  // the address as the trace names it: dotted, or canonical IPv6
};

// The trace these arguments ask for, when they plainly ask for one that the
// command line runs as it stands: `--trace ADDRESS` (an IP address), with at
// most -n/--numeric, --protocol udp|icmp and --format text|csv|json, each
// once, as `--option value` or `--option=value`. Anything else (a host name,
// another command or option, a usage error) is left to the program, so no
// probe leaves for a command line that it would refuse.
std::optional<EarlyTraceRequest> EarlyTraceRequestIn(int argc, const char* const* argv);

// A network whose first wave is out: the probes the trace engine sends
// before its first wait, hop after hop. Its Send hands them back in that
// order; at the first call that differs, the rest are forgotten and probes
// go out as asked.
class EarlyTrace {
public:
    // Opens the network and sends the wave; nullptr when no network opens
    // (the program opens one again and says why).
    static std::unique_ptr<EarlyTrace> Start(const EarlyTraceRequest& request);

    // The network, once, when the program's trace is this one.
    std::unique_ptr<ProbeNetwork> Take(Protocol protocol, const std::string& target);

private:
    EarlyTrace(EarlyTraceRequest request, std::unique_ptr<ProbeNetwork> network);

    EarlyTraceRequest request_;
    std::unique_ptr<ProbeNetwork> network_;
};

// Wraps `network` after sending the first wave of a trace in `protocol`
// through it (the engine's defaults: kDefaultInFlight, kDefaultMaxHops).
std::unique_ptr<ProbeNetwork> SendFirstWave(std::unique_ptr<ProbeNetwork> network, Protocol protocol);

}  // namespace tracing
