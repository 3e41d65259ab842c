// The helper's kernel filters, run by the kernel itself over byte fixtures: a
// datagram socket pair carries each fixture to a socket with the filter
// attached, which sees the bytes as a raw socket would (from the IPv4 header,
// or from the ICMPv6 header).
#include "helper/echo_filter.h"
#include "platform/net/packet.h"
#include "platform/net/packet6.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Every fixture meant to pass carries this identifier in an echo header, either its own or a
// quoted one.
constexpr uint16_t kOurId = 0xbeef;
// Shares its high byte with kOurId, so a filter that compared only part of the identifier would
// wrongly pass the fixtures built with it.
constexpr uint16_t kOtherId = 0xbef0;
constexpr uint16_t kSequence = 3;

// Reports whether the filtered end receives the fixture whole. EXPECT is used because ASSERT needs
// a void function. MSG_DONTWAIT makes a dropped datagram fail recv at once instead of blocking. A
// datagram the filter trims comes back shorter, which also counts as not passing.
bool Passes(const std::vector<sock_filter>& program, const Bytes& bytes)
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(echo_filter::Attach(pair[1], program));
    EXPECT_EQ(send(pair[0], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    uint8_t buffer[2048];
    const bool arrived = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT) == ssize_t(bytes.size());
    close(pair[0]);
    close(pair[1]);
    return arrived;
}

struct FilterCase {
    const char* what;
    Bytes bytes;
    bool passes;
};

void ExpectFiltered(const std::vector<sock_filter>& program, std::initializer_list<FilterCase> cases)
{
    for (const FilterCase& c : cases) EXPECT_EQ(Passes(program, c.bytes), c.passes) << c.what;
}

// The IPv4 header at `at` given 4 bytes of options (no-operations).
Bytes WithIpOptions(Bytes bytes, size_t at)
{
    // 0x46 is version 4 with a header length of six 32-bit words: the minimum header plus the 4
    // bytes inserted after it.
    bytes[at] = 0x46;
    bytes.insert(bytes.begin() + std::ptrdiff_t(at + packet::kIpv4MinimumHeaderLength), 4, 1);
    return bytes;
}

Bytes Echo(uint8_t type, uint16_t id)
{
    Bytes message = packet::BuildEchoRequest(id, kSequence, Bytes{'E'});
    // Overwriting the type lets one builder make both replies and requests that carry the same id.
    message[0] = type;
    return packet::BuildIpv4Packet(Ipv4("10.77.4.2"), Ipv4("10.77.1.1"), packet::kProtocolIcmp, 61, message);
}

Bytes Error(uint8_t type, uint8_t quotedProtocol, uint16_t quotedId)
{
    const packet::QuotedDatagram quoted{Ipv4("10.77.1.1"), Ipv4("10.77.4.2"), quotedProtocol, 0, 0, quotedId, kSequence};
    return packet::BuildIpv4Packet(Ipv4("10.77.2.1"), Ipv4("10.77.1.1"), packet::kProtocolIcmp, 63,
                                   packet::BuildIcmpError(type, 0, quoted));
}

TEST(EchoFilter, Icmp4PassesOnlyOurEchoRepliesAndErrorsQuotingOurEchoes)
{
    // Where the quoted IPv4 header begins when the outer header has no options: past the outer
    // IPv4 header and the ICMP header.
    constexpr size_t kQuotedHeader = packet::kIpv4MinimumHeaderLength + packet::kIcmpHeaderLength;
    const Bytes timeExceeded = Error(packet::kIcmpTimeExceeded, packet::kProtocolIcmp, kOurId);
    // Options go into the quoted header before the outer one, because adding outer options first
    // would move the quoted header 4 bytes past kQuotedHeader. The cut fixture checks that a
    // packet too short to hold the quoted id is dropped, not matched.
    ExpectFiltered(echo_filter::Icmp4Program(kOurId), {
        {"our echo reply", Echo(packet::kIcmpEchoReply, kOurId), true},
        {"our echo reply, IP options before it", WithIpOptions(Echo(packet::kIcmpEchoReply, kOurId), 0), true},
        {"another id's echo reply", Echo(packet::kIcmpEchoReply, kOtherId), false},
        {"an echo request with our id", Echo(packet::kIcmpEchoRequest, kOurId), false},
        {"time exceeded quoting our echo", timeExceeded, true},
        {"unreachable quoting our echo", Error(packet::kIcmpDestinationUnreachable, packet::kProtocolIcmp, kOurId),
         true},
        {"time exceeded with options outside", WithIpOptions(timeExceeded, 0), true},
        {"time exceeded with options in the quoted header", WithIpOptions(timeExceeded, kQuotedHeader), true},
        {"time exceeded with options on both", WithIpOptions(WithIpOptions(timeExceeded, kQuotedHeader), 0), true},
        {"time exceeded quoting another id", Error(packet::kIcmpTimeExceeded, packet::kProtocolIcmp, kOtherId),
         false},
        {"time exceeded quoting a UDP datagram", Error(packet::kIcmpTimeExceeded, packet::kProtocolUdp, kOurId),
         false},
        {"parameter problem quoting our echo", Error(12, packet::kProtocolIcmp, kOurId), false},
        {"time exceeded cut before the quoted id", Bytes(timeExceeded.begin(), timeExceeded.end() - 4), false},
    });
}

Bytes Echo6(uint8_t type, uint16_t id)
{
    // No IPv6 header is put in front, so there are no option cases here as there are for IPv4.
    Bytes message = packet::BuildEcho6Request(id, kSequence, Bytes{'E'});
    message[0] = type;
    return message;
}

Bytes Error6(uint8_t type, uint8_t quotedProtocol, uint16_t quotedId)
{
    const packet::QuotedDatagram6 quoted{Ipv6("fd00:77:1::1"), Ipv6("fd00:77:4::2"), quotedProtocol, 0, 0,
                                         quotedId, kSequence};
    return packet::BuildIcmp6Error(type, 0, Ipv6("fd00:77:2::1"), Ipv6("fd00:77:1::1"), quoted);
}

TEST(EchoFilter, Icmp6PassesOnlyOurEchoRepliesAndErrorsQuotingOurEchoes)
{
    const Bytes timeExceeded = Error6(packet::kIcmp6TimeExceeded, packet::kProtocolIcmpv6, kOurId);
    // Only time exceeded and destination unreachable quoting our echo may pass; packet too big is
    // dropped even when it quotes our id. Type 135 carries our id where an echo's id would be, so
    // only its type can reject it.
    ExpectFiltered(echo_filter::Icmp6Program(kOurId), {
        {"our echo reply", Echo6(packet::kIcmp6EchoReply, kOurId), true},
        {"another id's echo reply", Echo6(packet::kIcmp6EchoReply, kOtherId), false},
        {"an echo request with our id", Echo6(packet::kIcmp6EchoRequest, kOurId), false},
        {"time exceeded quoting our echo", timeExceeded, true},
        {"unreachable quoting our echo",
         Error6(packet::kIcmp6DestinationUnreachable, packet::kProtocolIcmpv6, kOurId), true},
        {"packet too big quoting our echo", Error6(packet::kIcmp6PacketTooBig, packet::kProtocolIcmpv6, kOurId),
         false},
        {"time exceeded quoting another id", Error6(packet::kIcmp6TimeExceeded, packet::kProtocolIcmpv6, kOtherId),
         false},
        {"time exceeded quoting a UDP datagram", Error6(packet::kIcmp6TimeExceeded, packet::kProtocolUdp, kOurId),
         false},
        {"a neighbour solicitation", Echo6(135, kOurId), false},
        {"time exceeded cut before the quoted id", Bytes(timeExceeded.begin(), timeExceeded.end() - 4), false},
    });
}

}  // namespace
