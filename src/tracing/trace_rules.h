#pragma once
// How many probes a trace sends and how long each may wait: the engine's
// rules, kept free of Qt so that the program's first moments can send a
// trace's first probes by them.

#include "tracing/probe_network.h"

#include <algorithm>

namespace tracing {

// How long a probe may wait for its answer, and how many probes a hop gets
// (an echo hop's four go out together and the first answer counts). The
// kernel sends a TCP probe's SYN again after 1 s, so its wait ends well
// before: a later answer could be the second SYN's.
constexpr double kUdpWaitMs = 300;
constexpr double kIcmpWaitMs = 2400;
constexpr double kTcpWaitMs = 800;
constexpr int kUdpProbesPerHop = 3;
constexpr int kIcmpProbesPerHop = 4;
constexpr int kTcpProbesPerHop = 3;

constexpr int kDefaultMaxHops = 30;
constexpr int kDefaultInFlight = 16;

constexpr int ProbesPerHop(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Udp: return kUdpProbesPerHop;
    case Protocol::Icmp: return kIcmpProbesPerHop;
    case Protocol::Tcp: return kTcpProbesPerHop;
    }
    return kUdpProbesPerHop;
}

constexpr double ProtocolWaitMs(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Udp: return kUdpWaitMs;
    case Protocol::Icmp: return kIcmpWaitMs;
    case Protocol::Tcp: return kTcpWaitMs;
    }
    return kUdpWaitMs;
}

// An echo hop's four tries count as one probe in flight, so that an echo
// trace has as many hops out as a UDP one has probes (traceroute -I's 16),
// and a silent stretch past the target times out in one wait.
constexpr int ProbesAllowedOut(Protocol protocol, int inFlight)
{
    return std::max(inFlight, 1) * (protocol == Protocol::Icmp ? kIcmpProbesPerHop : 1);
}

// The hops a trace opens before its first answer: each with all its probes,
// while fewer than allowed are out.
constexpr int FirstWaveHops(Protocol protocol, int inFlight, int maxHops)
{
    const int perHop = ProbesPerHop(protocol);
    return std::min(maxHops, (ProbesAllowedOut(protocol, inFlight) + perHop - 1) / perHop);
}

// The order in which newly opened hops' probes leave, nearest hop first. An
// echo hop is settled by its first answer: a pass per try, so that every
// hop's first echo (the target's among them) is out before any hop's second.
// Other hops wait for every probe's answer: hop by hop, so that each hop's
// last probe leaves as soon as it can.
template <typename SendProbe>
void SendInOrder(Protocol protocol, int firstTtl, int lastTtl, SendProbe&& send)
{
    const int perHop = ProbesPerHop(protocol);
    if (protocol == Protocol::Icmp) {
        for (int index = 0; index < perHop; ++index)
            for (int ttl = firstTtl; ttl <= lastTtl; ++ttl) send(ttl, index);
        return;
    }
    for (int ttl = firstTtl; ttl <= lastTtl; ++ttl)
        for (int index = 0; index < perHop; ++index) send(ttl, index);
}

}  // namespace tracing
