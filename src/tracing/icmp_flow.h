#pragma once
// What the three ways of an ICMP network (icmp_network.h) share: the target,
// the flow's payload and checksum, the clock, and how each way is set up.

#include "platform/net/ipv6_text.h"
#include "tracing/icmp_answers.h"
#include "tracing/icmp_network.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tracing::icmp_flow {

struct Target {
    bool ipv6 = false;
    uint32_t address4 = 0;               // network byte order
    platform::Ipv6Address address6;      // with its interface when link-local
    icmp_answers::Address bytes() const;
};

// Dotted IPv4 or IPv6 text (an IPv4-mapped address is its IPv4 address).
std::optional<Target> ParseTarget(const std::string& text);

// The trace's echo data: 32 bytes 'a', as the window's trace sends; the first
// two of them are chosen per echo to keep the flow's checksum.
std::vector<uint8_t> TracePayload();
// A checksum for one flow, any that a sum can give (never 0xffff).
uint16_t NewFlowChecksum();

// The ways, once their socket or helper is there.
std::unique_ptr<IcmpNetwork> SocketNetwork(const Target& target, int fd, bool raw);
std::unique_ptr<IcmpNetwork> HelperNetwork(const Target& target);

}  // namespace tracing::icmp_flow
