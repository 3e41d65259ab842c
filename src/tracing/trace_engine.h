#pragma once
// A trace with many probes in flight: hops settle as their answers come, and
// are reported in hop order through a sink, so the window's list, the command
// line and a test's recorder all take the same rows.

#include "tracing/probe_network.h"
#include "tracing/trace_rules.h"

#include <QString>
#include <atomic>

namespace tracing {

// "UDP", "ICMP" or "TCP": as rows are stamped and reports name it.
QString ProtocolName(Protocol protocol);

struct HopResult {
    int hop = 0;
    bool answered = false;   // false: nothing answered, shown as "*"
    QString address;         // who answered (empty when silent)
    double roundTripMs = 0;  // UDP, TCP: mean of the hop's probes, a lost one counted at the wait;
                             // ICMP: the answer's round trip
    QString failure;         // not answered because none of its probes could be sent: why
};

class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Each hop once, in hop order, as soon as it and every hop before it are settled.
    virtual void HopSettled(const HopResult& hop) = 0;
    // The closing message: "Done", "Host Unreachable!", "Aborted!" or "ERROR!"
    // (then `failure` says why in one line).
    // Otherwise `failure` is the last send that failed during the trace, or empty.
    virtual void TraceEnded(const QString& closingMessage, const QString& failure) = 0;
    // A settled hop's host name, once its reverse lookup is in (see TraceNames).
    virtual void NameFound(int /*hop*/, const QString& /*name*/) {}
};

struct TraceOptions {
    Protocol protocol = Protocol::Udp;
    QString target;    // the target's address as answers name it
    int maxHops = kDefaultMaxHops;
    int inFlight = kDefaultInFlight;  // probes out at once, at least; an echo hop's four tries count as one
};

// Runs one trace to its end, on the calling thread; the sink is called there.
// - Probes for many TTLs go out at once (at least options.inFlight), more as
//   earlier hops settle, up to options.maxHops (1..255).
// - Ends with "Done" when the target answers; "Host Unreachable!" when a router
//   reports it unreachable (that router's row is the last), when five hops in a
//   row after the last answering one stay silent (no hop beyond them has
//   answered), or after the row of hop maxHops; "Aborted!" once `abort`, set from
//   any thread, is seen: within about 20 ms, as no wait on the network is longer.
// - A hop none of whose probes could be sent (or that the helper refused,
//   AnswerKind::NotSent) is a silent row with its `failure`, and counts as
//   silent for the ending; when not one probe of the trace went out, the trace
//   ends "ERROR!" instead of "Host Unreachable!".
// - The wait rule: a probe waits at most its protocol's wait; at most 3 times
//   its hop's first round trip (never under 100 ms) once another probe of its
//   hop has answered; at most 10 times the first round trip of the nearest
//   later hop that answered (never under 200 ms) while its own hop has none.
// - An answer that names no probe makes every unsettled hop's waiting probes
//   go out again, once per trace (the network tells them apart after that).
// - Every wait and deadline is read from network.NowMs().
void RunTrace(ProbeNetwork& network, const TraceOptions& options, TraceSink& sink, const std::atomic<bool>& abort);

}  // namespace tracing
