/*
 * Builds each UDP probe's payload, reads the probe back from the payload an ICMP error quotes, and
 * says what that error means to the trace. The payload is spaces, then the mark, the trace tag at
 * offset 4 and the probe number at offset 8, both big-endian. ProbeInQuote trusts the number only
 * after the mark and tag match.
 */
#include "tracing/udp_probe_identity.h"

#include <algorithm>
#include <climits>

namespace tracing {

namespace {

constexpr std::array<uint8_t, 4> kMark{'H', 'S', 'C', 'N'};
// The rest of the payload: spaces, as the trace has always sent.
constexpr uint8_t kFiller = ' ';

constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr uint8_t kIcmpPortUnreachable = 3;
constexpr uint8_t kIcmp6DestinationUnreachable = 1;
constexpr uint8_t kIcmp6TimeExceeded = 3;
constexpr uint8_t kIcmp6PortUnreachable = 4;
// Time exceeded in transit (code 1 is a fragment reassembly timeout, which no
// probe of ours can provoke).
constexpr uint8_t kHopLimitExceeded = 0;

// Most significant byte first: 0x01020304 becomes bytes 1, 2, 3, 4, the order WordAt reads back.
void PutWord(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (24 - 8 * i));
}

uint32_t WordAt(std::span<const uint8_t> bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | bytes[offset + i];
    return value;
}

}  // namespace

std::array<uint8_t, kUdpProbePayloadSize> UdpProbePayload(uint32_t traceTag, int probe)
{
    std::array<uint8_t, kUdpProbePayloadSize> payload;
    payload.fill(kFiller);
    std::copy(kMark.begin(), kMark.end(), payload.begin());
    PutWord(payload.data() + 4, traceTag);
    PutWord(payload.data() + 8, uint32_t(probe));
    return payload;
}

QuotedProbe ProbeInQuote(std::span<const uint8_t> quotedPayload, uint32_t traceTag)
{
    // Fewer than 12 quoted bytes cannot be checked, so this is TooShort rather than Foreign, and
    // callers treat the two differently.
    if (quotedPayload.size() < kUdpProbeIdentitySize) return {QuotedProbe::Kind::TooShort, -1};
    if (!std::equal(kMark.begin(), kMark.end(), quotedPayload.begin()) || WordAt(quotedPayload, 4) != traceTag)
        return {};
    const uint32_t probe = WordAt(quotedPayload, 8);
    // A non-negative int probe never gives a word above INT_MAX, so such a quote counts as
    // foreign.
    if (probe > uint32_t(INT_MAX)) return {};
    return {QuotedProbe::Kind::Named, int(probe)};
}

std::optional<AnswerKind> UdpAnswerKind(bool ipv6, uint8_t type, uint8_t code, bool fromTarget)
{
    const uint8_t timeExceeded = ipv6 ? kIcmp6TimeExceeded : kIcmpTimeExceeded;
    const uint8_t unreachable = ipv6 ? kIcmp6DestinationUnreachable : kIcmpDestinationUnreachable;
    const uint8_t portUnreachable = ipv6 ? kIcmp6PortUnreachable : kIcmpPortUnreachable;
    // Any other time-exceeded code answers no probe and is dropped.
    if (type == timeExceeded) return code == kHopLimitExceeded ? std::optional(AnswerKind::TimeExceeded) : std::nullopt;
    if (type != unreachable) return std::nullopt;
    // Only port unreachable from the target itself is Reached; any other unreachable code, or a
    // router's port unreachable, is Unreachable.
    return code == portUnreachable && fromTarget ? AnswerKind::Reached : AnswerKind::Unreachable;
}

}  // namespace tracing
