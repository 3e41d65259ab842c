#pragma once
// A trace with many probes in flight: hops settle as their answers come, and
// are reported in hop order through a sink, so the window's list, the command
// line and a test's recorder all take the same rows.

#include "tracing/probe_network.h"

#include <QString>
#include <atomic>

namespace tracing {

struct HopResult {
    int hop = 0;
    bool answered = false;   // false: nothing answered, shown as "*"
    QString address;         // who answered (empty when silent)
    double roundTripMs = 0;  // UDP: mean of the hop's probes, a lost one counted at the wait;
                             // ICMP: the answer's round trip
};

class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Each hop once, in hop order, as soon as it and every hop before it are settled.
    virtual void HopSettled(const HopResult& hop) = 0;
    // The closing message: "Done", "Host Unreachable!", "Aborted!" or "ERROR!"
    // (then `failure` says why in one line).
    virtual void TraceEnded(const QString& closingMessage, const QString& failure) = 0;
};

struct TraceOptions {
    Protocol protocol = Protocol::Udp;
    QString target;    // the target's address as answers name it
    int maxHops = 30;
    int inFlight = 16;  // probes out at once, at least
};

// Runs one trace to its end. `abort`, set from any thread, ends it with
// "Aborted!" within 50 ms.
void RunTrace(ProbeNetwork& network, const TraceOptions& options, TraceSink& sink, const std::atomic<bool>& abort);

}  // namespace tracing
