#pragma once
// UDP probes to one target as one flow: every datagram leaves one socket, from
// one source port, for port 33434 of the target, with its probe's identity in
// the payload. The ICMP errors they provoke are read from that socket's error
// queue (IP_RECVERR / IPV6_RECVERR: no privilege needed) and matched by the
// payload they quote. A router that quotes too little of a datagram to tell
// its probe makes the network send each later probe from a socket of its own,
// which then tells the probe.

#include "tracing/probe_network.h"

#include <memory>
#include <string>

namespace tracing {

// A network to `targetAddress` (dotted IPv4, or IPv6 text, a link-local one
// with its %zone; an IPv4-mapped one is probed over IPv4), or nullptr with
// `failure` saying in one line why no probe can be made.
std::unique_ptr<ProbeNetwork> OpenUdpNetwork(const std::string& targetAddress, std::string& failure);

}  // namespace tracing
