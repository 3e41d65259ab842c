#pragma once
// TCP probes to one port of one target, without any privilege: each probe is a
// non-blocking connect from a socket of its own, its TTL (hop limit) set first.
// A router's time-exceeded answer, or a router's or firewall's unreachable,
// comes back on that socket's error queue (IP_RECVERR / IPV6_RECVERR); the
// target answers by completing the connection or refusing it with a RST. The
// socket is then closed at once with SO_LINGER 0, so no connection stays open.
//
// A SYN-ACK or RST carries no kernel receive stamp: the round trip of the
// target's answer is taken in user space on the monotonic clock, from the
// connect to the poll that sees it. A router's ICMP answer keeps its stamp.

#include "tracing/probe_network.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tracing {

// How the trace takes an ICMP (ipv6: ICMPv6) error queued on a probe's
// socket: a router's time exceeded, or an unreachable (also the target's own
// port unreachable, which a firewall's REJECT sends: it is no TCP answer);
// nothing for any other message.
std::optional<AnswerKind> TcpAnswerKind(bool ipv6, uint8_t type, uint8_t code);

// A network to `port` (1-65535) of `targetAddress` (dotted IPv4, or IPv6 text, a
// link-local one with its %zone; an IPv4-mapped one is probed over IPv4), or
// nullptr with `failure` saying in one line why no probe can be made.
std::unique_ptr<ProbeNetwork> OpenTcpNetwork(const std::string& targetAddress, int port, std::string& failure);

}  // namespace tracing
