#pragma once
// One probe to the target over the probe network, for Ping and Multi Ping.

#include "tracing/probe_network.h"

#include <QString>
#include <atomic>

namespace tracing {

// The pings of the window and the command line: a UDP datagram goes as far as
// any route and waits the UDP probe's wait; an echo and a TCP connect have the
// system's usual TTL, and a connect waits a trace's TCP wait (under the 1 s
// after which the kernel sends its SYN again).
constexpr int kUdpPingTtl = 255;
constexpr double kUdpPingWaitMs = 300;
constexpr int kEchoPingTtl = 64;
constexpr double kEchoPingWaitMs = 500;
constexpr int kTcpPingTtl = 64;
constexpr double kTcpPingWaitMs = 800;

struct PingParameters {
    int ttl;
    double waitMs;
};
PingParameters PingParametersOf(Protocol protocol);

struct PingResult {
    bool answered = false;
    AnswerKind kind = AnswerKind::Reached;
    QString address;         // who answered
    double roundTripMs = 0;
    QString failure;         // not sent: why
};

// Sends one probe with this TTL and waits at most waitMs for its answer, in
// slices of at most 20 ms so that `abort` ends the wait at once (unanswered).
PingResult PingOnce(ProbeNetwork& network, int ttl, double waitMs, const std::atomic<bool>& abort);

}  // namespace tracing
