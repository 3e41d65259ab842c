// A UDP probe's identity in its payload, read back from what an ICMP error
// quotes of it, and what each ICMP error means to the trace.

#include "tracing/udp_probe_identity.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using tracing::AnswerKind;
using tracing::QuotedProbe;

// Any fixed tag serves; the tests only need this trace's tag and another one (kTag + 1) to differ.
constexpr uint32_t kTag = 0xC0FFEE01;

// Builds the probe's full payload and keeps its first quoted bytes, as an ICMP error that quoted
// only that much of it would carry it.
std::vector<uint8_t> Payload(uint32_t tag, int probe, size_t quoted = tracing::kUdpProbePayloadSize)
{
    const auto payload = tracing::UdpProbePayload(tag, probe);
    return {payload.begin(), payload.begin() + ptrdiff_t(quoted)};
}

// A quote names a probe only when it holds at least kUdpProbeIdentitySize bytes of a payload built
// with this trace's tag; a shorter quote is TooShort and anything else is Foreign, both with probe
// -1.
TEST(UdpProbeIdentity, TheQuotedPayloadNamesItsProbeOnlyForItsTrace)
{
    std::vector<uint8_t> otherMark = Payload(kTag, 7);
    // Flipping one bit of the first byte must be enough to make the payload Foreign.
    otherMark[0] ^= 0x20;
    std::vector<uint8_t> hugeNumber = Payload(kTag, 0);
    // Setting byte 8 to 0x80 must read as Foreign, not as a named probe with a huge number.
    hugeNumber[8] = 0x80;
    struct Case {
        const char* what;
        std::vector<uint8_t> quote;
        QuotedProbe::Kind kind;
        int probe;
    } cases[] = {
        {"the whole payload", Payload(kTag, 7), QuotedProbe::Kind::Named, 7},
        {"probe 0", Payload(kTag, 0), QuotedProbe::Kind::Named, 0},
        {"a large probe number", Payload(kTag, 70000), QuotedProbe::Kind::Named, 70000},
        {"just the identity", Payload(kTag, 3, tracing::kUdpProbeIdentitySize), QuotedProbe::Kind::Named, 3},
        {"one byte short of it", Payload(kTag, 3, tracing::kUdpProbeIdentitySize - 1), QuotedProbe::Kind::TooShort, -1},
        {"only the UDP header quoted", {}, QuotedProbe::Kind::TooShort, -1},
        {"another trace's tag", Payload(kTag + 1, 7), QuotedProbe::Kind::Foreign, -1},
        {"another mark", otherMark, QuotedProbe::Kind::Foreign, -1},
        {"a number no probe has", hugeNumber, QuotedProbe::Kind::Foreign, -1},
        {"someone else's bytes", std::vector<uint8_t>(32, ' '), QuotedProbe::Kind::Foreign, -1},
    };
    for (const Case& c : cases) {
        // Every quote is read against kTag, so a payload built with any other tag counts as
        // Foreign.
        const QuotedProbe quoted = tracing::ProbeInQuote(c.quote, kTag);
        EXPECT_EQ(quoted.kind, c.kind) << c.what;
        EXPECT_EQ(quoted.probe, c.probe) << c.what;
    }
}

TEST(UdpProbeIdentity, PayloadsAre32BytesAndDifferByProbe)
{
    EXPECT_EQ(tracing::UdpProbePayload(kTag, 1).size(), 32u);
    // Distinct payloads let each quoted payload name its own probe.
    EXPECT_NE(tracing::UdpProbePayload(kTag, 1), tracing::UdpProbePayload(kTag, 2));
}

// nullopt means the trace takes the error as no answer at all. Port unreachable is Reached only
// from the target and Unreachable from a router; time exceeded counts only with code 0, so
// reassembly timeouts and unknown codes are ignored.
TEST(UdpProbeIdentity, EachIcmpErrorMeansWhatTheTraceTakesItFor)
{
    struct Case {
        const char* what;
        // Selects ICMPv6 numbering, where time exceeded is type 3 and destination unreachable is
        // type 1, instead of IPv4's 11 and 3.
        bool ipv6;
        uint8_t type;
        uint8_t code;
        bool fromTarget;
        std::optional<AnswerKind> kind;
    } cases[] = {
        {"time exceeded", false, 11, 0, false, AnswerKind::TimeExceeded},
        {"reassembly time exceeded", false, 11, 1, true, std::nullopt},
        {"port unreachable from the target", false, 3, 3, true, AnswerKind::Reached},
        {"port unreachable from a router", false, 3, 3, false, AnswerKind::Unreachable},
        {"host unreachable", false, 3, 1, false, AnswerKind::Unreachable},
        {"administratively prohibited", false, 3, 13, false, AnswerKind::Unreachable},
        {"source quench", false, 4, 0, false, std::nullopt},
        {"parameter problem", false, 12, 0, true, std::nullopt},
        {"ICMPv6 time exceeded", true, 3, 0, false, AnswerKind::TimeExceeded},
        {"ICMPv6 port unreachable from the target", true, 1, 4, true, AnswerKind::Reached},
        {"ICMPv6 port unreachable from a router", true, 1, 4, false, AnswerKind::Unreachable},
        {"ICMPv6 address unreachable", true, 1, 3, false, AnswerKind::Unreachable},
        {"ICMPv6 no route", true, 1, 0, false, AnswerKind::Unreachable},
        {"ICMPv6 packet too big", true, 2, 0, false, std::nullopt},
        {"ICMPv6 time exceeded with an unknown code", true, 3, 3, true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tracing::UdpAnswerKind(c.ipv6, c.type, c.code, c.fromTarget), c.kind) << c.what;
}

}  // namespace
