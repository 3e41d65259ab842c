/*
 * Picks a single ping's TTL and wait by protocol, and runs one probe through a ProbeNetwork.
 * PingOnce sends the probe, then calls Wait in slices until an answer with the same probe id
 * arrives, the deadline passes or abort is set. Once a probe went out, it is forgotten on every
 * path before returning.
 */
#include "tracing/ping_once.h"

#include <algorithm>
#include <cmath>

namespace tracing {

PingParameters PingParametersOf(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Udp: return {kUdpPingTtl, kUdpPingWaitMs};
    case Protocol::Icmp: return {kEchoPingTtl, kEchoPingWaitMs};
    case Protocol::Tcp: return {kTcpPingTtl, kTcpPingWaitMs};
    }
    // Reached only for a value outside the three enumerators, which gets the UDP parameters.
    return {kUdpPingTtl, kUdpPingWaitMs};
}

PingResult PingOnce(ProbeNetwork& network, int ttl, double waitMs, const std::atomic<bool>& abort)
{
    const Sent sent = network.Send(ttl);
    PingResult result;
    // -1 means nothing went out: the result stays unanswered with the send's reason, and there is
    // no probe to forget.
    if (sent.probe == -1) {
        result.failure = QString::fromStdString(sent.failure);
        return result;
    }
    const double deadlineMs = network.NowMs() + waitMs;
    while (!abort && !result.answered && network.NowMs() < deadlineMs) {
        // The remaining time is rounded up and capped at one slice, e.g. 7.3 ms left waits 8 ms
        // and 300 ms left waits 20.
        const double sliceMs = std::min(double(kWaitSliceMs), std::ceil(deadlineMs - network.NowMs()));
        for (const Answer& answer : network.Wait(int(sliceMs))) {
            // Answers to other probes are passed over.
            if (answer.probe != sent.probe) continue;
            if (answer.kind == AnswerKind::NotSent) {
                result.failure = QString::fromStdString(answer.failure);
                network.Forget(sent.probe);
                return result;
            }
            result = PingResult{true, answer.kind, QString::fromStdString(answer.from), CheckedRoundTripMs(answer), {}};
            // This leaves the for loop; the while then sees answered and stops waiting.
            break;
        }
    }
    network.Forget(sent.probe);
    return result;
}

}  // namespace tracing
