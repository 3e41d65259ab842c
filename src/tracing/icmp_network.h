#pragma once
// ICMP echoes of one flow to one target, many in flight: through an ICMP ping
// socket where the ping group range allows one, else the helper
// hopscan-probe, else a raw socket where the process has the right (root).
//
// One flow (Paris traceroute): one echo id for the whole trace (a ping
// socket's is the kernel's, its bound port), the echo sequence as the probe's
// identity, and the first two of the 32 payload bytes chosen so that every
// echo carries the same ICMP checksum, which routers balancing load per flow
// hash along with the addresses, type and code.

#include "tracing/probe_network.h"

#include <memory>
#include <string>

namespace tracing {

enum class IcmpPath { PingSocket, Helper, RawSocket };

class IcmpNetwork : public ProbeNetwork {
public:
    // Which of the three ways this network's echoes go.
    virtual IcmpPath path() const = 0;
};

// A network to `targetAddress` (dotted IPv4, or IPv6 text, a link-local one
// with its %zone), or nullptr with `failure` saying in one line why no echo
// can be made (the window's own texts: what is missing and the safe fix).
std::unique_ptr<IcmpNetwork> OpenIcmpNetwork(const std::string& targetAddress, std::string& failure);

}  // namespace tracing
