#pragma once
// Which probe of which trace a UDP datagram is, told by its payload, and what
// an ICMP error quoting it means to the trace. All probes of a trace leave
// from one source port to one destination port, so that routers balancing
// per flow send them one way; the payload alone tells them apart.

#include "tracing/probe_network.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tracing {

// Every probe goes to this port, traceroute's first, where no service listens.
constexpr uint16_t kUdpProbePort = 33434;
constexpr size_t kUdpProbePayloadSize = 32;
// The leading bytes that name the probe: a mark, the trace's tag, the probe number.
constexpr size_t kUdpProbeIdentitySize = 12;

// The payload of probe `probe` (>= 0) of the trace tagged `traceTag`.
std::array<uint8_t, kUdpProbePayloadSize> UdpProbePayload(uint32_t traceTag, int probe);

// What the payload an ICMP error quotes says of its probe.
struct QuotedProbe {
    enum class Kind {
        Named,     // one of this trace's probes: `probe`
        TooShort,  // the quote ends before the identity: it names no probe
        Foreign,   // another trace's datagram, or none of ours
    };
    Kind kind = Kind::Foreign;
    int probe = -1;
};
QuotedProbe ProbeInQuote(std::span<const uint8_t> quotedPayload, uint32_t traceTag);

// How the trace takes an ICMP (ipv6: ICMPv6) error of this type and code, sent
// by the target itself or by a router on the way; nothing for a message that
// answers no UDP probe.
std::optional<AnswerKind> UdpAnswerKind(bool ipv6, uint8_t type, uint8_t code, bool fromTarget);

}  // namespace tracing
