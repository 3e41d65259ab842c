// One flow of echoes: two payload bytes that keep the checksum whatever the
// sequence, and which messages a socket hands out answer which echo of it.
#include "platform/packet6.h"
#include "tracing/icmp_answers.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace packet;
using tracing::AnswerKind;
using namespace tracing::icmp_answers;

namespace {

// The payload is 32 bytes of 'a'. The flow echoes overwrite its first two bytes, so it must hold
// at least two.
const std::vector<uint8_t> kPayload(32, 'a');

// Reads the 16-bit word at `at` in network byte order, high byte first.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint16_t(bytes[at] << 8 | bytes[at + 1]);
}

TEST(FlowEcho, EveryEchoOfAFlowCarriesItsChecksumWhateverItsSequence)
{
    // Ids and checksums sit at the edges of the 16-bit range. Sequences step by 257 from 0, and
    // 255 steps reach 65535 exactly, so both ends of the range are covered in 256 echoes.
    for (const uint16_t id : {0, 0x1234, 0xffff}) {
        for (const uint16_t checksum : {0x0000, 0x0001, 0x8000, 0xbeef, 0xfffe}) {
            SCOPED_TRACE(testing::Message() << "id " << id << " checksum " << checksum);
            for (uint32_t sequence = 0; sequence <= 0xffff; sequence += 257) {
                const auto echo = BuildFlowEchoRequest(id, uint16_t(sequence), kPayload, checksum);
                ASSERT_TRUE(echo);
                // The message is no longer than header plus payload, because the two adjusting
                // bytes replace payload bytes rather than being added.
                ASSERT_EQ(echo->size(), kIcmpHeaderLength + kPayload.size());
                EXPECT_EQ(Word(*echo, 2), checksum);
                EXPECT_EQ(InternetChecksum(*echo), 0) << "the checksum it carries is its own";
                EXPECT_EQ(Word(*echo, 6), sequence);
                // From byte 10 on, the message matches the payload from index 2, so only the first
                // payload word, bytes 8 and 9, is rewritten to hold the checksum.
                EXPECT_EQ(std::vector<uint8_t>(echo->begin() + 10, echo->end()),
                          std::vector<uint8_t>(kPayload.begin() + 2, kPayload.end()));

                // ICMPv6: the checksum field stays 0 for the kernel, the message sums to the flow's.
                auto echo6 = BuildFlowEcho6Request(id, uint16_t(sequence), kPayload, checksum);
                ASSERT_TRUE(echo6);
                EXPECT_EQ(Word(*echo6, 2), 0);
                EXPECT_EQ(InternetChecksum(*echo6), checksum);
            }
        }
    }
}

TEST(FlowEcho, TheTwoBytesMustLieBehindTheHeaderOnAWordOfTheMessage)
{
    std::vector<uint8_t> echo = BuildEchoRequest(1, 2, kPayload);
    const std::vector<uint8_t> before = echo;
    // These are refused: offsets inside the header, the odd offset 9, the last byte (odd, with no
    // partner) and the end itself. A refusal must leave the message untouched.
    for (const size_t at : {size_t(0), size_t(2), size_t(4), size_t(6), size_t(9), echo.size() - 1, echo.size()})
        EXPECT_FALSE(HoldIcmpChecksum(echo, at, 0x1234)) << at;
    EXPECT_EQ(echo, before);
    // The last even offset, two bytes before the end, is accepted.
    EXPECT_TRUE(HoldIcmpChecksum(echo, echo.size() - 2, 0x1234));
    // A one-byte payload cannot hold the two bytes and an empty one holds nothing, so both
    // builders give no echo.
    EXPECT_FALSE(BuildFlowEchoRequest(1, 2, std::vector<uint8_t>{'a'}, 0x1234));
    EXPECT_FALSE(BuildFlowEcho6Request(1, 2, {}, 0x1234));
}

Address V4(const char* dotted)
{
    return FromIpv4(Ipv4(dotted));
}

// Builds an address under fd00:77::/32 with `last` as its final bytes. V6({4, 0, 0, 0, 2}) puts 4
// at byte 11 and 2 at byte 15, giving fd00:77::4:0:2; the bytes between stay zero.
Address V6(std::initializer_list<uint8_t> last)
{
    Address address{0xfd, 0x00, 0x00, 0x77};
    std::copy(last.begin(), last.end(), address.end() - last.size());
    return address;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An IPv4 header of `words` 32-bit words, its options NOPs.
std::vector<uint8_t> IpHeader(int words, uint8_t protocol, const char* source, const char* destination)
{
    // The buffer is filled with 0x01, the IPv4 NOP option, then overlaid with a header built with
    // no payload, so every byte past the built header is a NOP. Byte 0 then takes version 4 and
    // the length in words.
    std::vector<uint8_t> header(size_t(words) * 4, 0x01);
    const auto base = BuildIpv4Packet(Ipv4(source), Ipv4(destination), protocol, 64, {});
    std::copy(base.begin(), base.end(), header.begin());
    header[0] = uint8_t(0x40 | words);
    return header;
}

// What a raw IPv4 socket reads of a router's error about an echo.
std::vector<uint8_t> ErrorAbout(uint8_t type, const char* router, const char* destination, uint16_t id,
                                uint16_t sequence, int outerWords = 6, uint8_t quotedProtocol = kProtocolIcmp)
{
    // Only the first 8 bytes of the echo are quoted: its ICMP header, with the id and sequence the
    // flow is matched on.
    const auto echo = BuildEchoRequest(id, sequence, kPayload);
    // The outer header runs from the router to the client 10.77.1.1. Then comes the error's 8-byte
    // ICMP header with code and checksum left 0, then the quoted header from the client to the
    // echo's destination.
    return Concat({IpHeader(outerWords, kProtocolIcmp, router, "10.77.1.1"),
                   {type, 0, 0, 0, 0, 0, 0, 0},
                   IpHeader(5, quotedProtocol, "10.77.1.1", destination),
                   {echo.begin(), echo.begin() + 8}});
}

std::vector<uint8_t> ReplyFrom(const char* sender, uint16_t id, uint16_t sequence)
{
    // The reply is built as a request and retyped; the checksum is not recomputed.
    auto reply = BuildEchoRequest(id, sequence, kPayload);
    reply[0] = kIcmpEchoReply;
    return BuildIpv4Packet(Ipv4(sender), Ipv4("10.77.1.1"), kProtocolIcmp, 60, reply);
}

struct Expected {
    uint16_t sequence;
    AnswerKind kind;
    Address from;
};

void ExpectHeard(const std::optional<Heard>& heard, const std::optional<Expected>& expected)
{
    // A presence mismatch stops here, before either optional is dereferenced.
    ASSERT_EQ(heard.has_value(), expected.has_value());
    if (!heard) return;
    EXPECT_EQ(heard->sequence, expected->sequence);
    EXPECT_EQ(heard->kind, expected->kind);
    EXPECT_EQ(heard->from, expected->from);
}

TEST(FlowAnswers, ARawIpv4SocketHearsOnlyTheTargetsRepliesAndErrorsQuotingTheFlow)
{
    // The first field is false for IPv4, and 0x1234 is the flow's echo id.
    const Flow flow{false, V4("10.77.4.2"), 0x1234};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<Expected> expected;
    } cases[] = {
        {"reply from the target", ReplyFrom("10.77.4.2", 0x1234, 7), Expected{7, AnswerKind::Reached, V4("10.77.4.2")}},
        {"reply from another host", ReplyFrom("10.77.2.2", 0x1234, 7), std::nullopt},
        {"reply with another id", ReplyFrom("10.77.4.2", 0x4321, 7), std::nullopt},
        {"time exceeded, options in both headers",
         ErrorAbout(kIcmpTimeExceeded, "10.77.2.2", "10.77.4.2", 0x1234, 9, 7),
         Expected{9, AnswerKind::TimeExceeded, V4("10.77.2.2")}},
        {"unreachable", ErrorAbout(kIcmpDestinationUnreachable, "10.77.3.2", "10.77.4.2", 0x1234, 10),
         Expected{10, AnswerKind::Unreachable, V4("10.77.3.2")}},
        {"an error about an echo to another host", ErrorAbout(kIcmpTimeExceeded, "10.77.2.2", "10.77.9.9", 0x1234, 9),
         std::nullopt},
        {"an error about another id", ErrorAbout(kIcmpTimeExceeded, "10.77.2.2", "10.77.4.2", 0x4321, 9), std::nullopt},
        {"an error about a UDP datagram",
         ErrorAbout(kIcmpTimeExceeded, "10.77.2.2", "10.77.4.2", 0x1234, 9, 5, kProtocolUdp), std::nullopt},
        {"a redirect", ErrorAbout(5, "10.77.2.2", "10.77.4.2", 0x1234, 9), std::nullopt},
        {"an echo request", BuildIpv4Packet(Ipv4("10.77.4.2"), Ipv4("10.77.1.1"), kProtocolIcmp, 60,
                                            BuildEchoRequest(0x1234, 7, kPayload)),
         std::nullopt},
    };
    // A case is heard only if it is a reply from the target with the flow id, or a time-exceeded
    // or unreachable error quoting an ICMP echo to the target with that id. Type 5 errors, UDP
    // quotes and echo requests yield nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectHeard(HearRaw(flow, c.bytes, V4("10.77.1.1")), c.expected);
    }
}

TEST(FlowAnswers, ARawIpv6SocketHearsTheSameWithTheSenderFromItsName)
{
    const Address target = V6({4, 0, 0, 0, 2}), router = V6({2, 0, 0, 0, 2}), client = V6({1, 0, 0, 0, 1});
    // Raw IPv6 sockets hand over no IP header, so the sender passed to HearRaw is all there is:
    // the same reply is heard from the target and ignored from the router.
    const Flow flow{true, target, 0x1234};
    auto reply = BuildEcho6Request(0x1234, 7, kPayload);
    reply[0] = kIcmp6EchoReply;
    QuotedDatagram6 quoted{client, target, kProtocolIcmpv6, 0, 0, 0x1234, 9};
    const auto exceeded = BuildIcmp6Error(kIcmp6TimeExceeded, 0, router, client, quoted);
    const auto unreachable = BuildIcmp6Error(kIcmp6DestinationUnreachable, 1, router, client, quoted);
    const auto tooBig = BuildIcmp6Error(kIcmp6PacketTooBig, 0, router, client, quoted);
    // This is changed after the first three errors are built, so only aboutAnother quotes an echo
    // to the router instead of the target.
    quoted.destination = router;
    const auto aboutAnother = BuildIcmp6Error(kIcmp6TimeExceeded, 0, router, client, quoted);

    ExpectHeard(HearRaw(flow, reply, target), Expected{7, AnswerKind::Reached, target});
    ExpectHeard(HearRaw(flow, reply, router), std::nullopt);
    ExpectHeard(HearRaw(flow, exceeded, router), Expected{9, AnswerKind::TimeExceeded, router});
    ExpectHeard(HearRaw(flow, unreachable, router), Expected{9, AnswerKind::Unreachable, router});
    // Packet too big quotes the same echo as the heard errors but is not heard.
    ExpectHeard(HearRaw(flow, tooBig, router), std::nullopt);
    ExpectHeard(HearRaw(flow, aboutAnother, router), std::nullopt);
}

TEST(FlowAnswers, APingSocketsRepliesCountFromTheTargetAndItsErrorsAboutEchoesToIt)
{
    // The flow's id is 0, yet the reply's id 0x4444 is still heard on a ping socket, so the id is
    // not matched. Only the sender and the echo-reply type count.
    const Flow flow{false, V4("10.77.4.2"), 0};
    auto reply = BuildEchoRequest(0x4444, 7, kPayload);
    reply[0] = kIcmpEchoReply;
    ExpectHeard(HearPingReply(flow, reply, V4("10.77.4.2")), Expected{7, AnswerKind::Reached, V4("10.77.4.2")});
    ExpectHeard(HearPingReply(flow, reply, V4("10.77.2.2")), std::nullopt);
    ExpectHeard(HearPingReply(flow, BuildEchoRequest(0x4444, 7, kPayload), V4("10.77.4.2")), std::nullopt);

    const auto sent = BuildEchoRequest(0x4444, 9, kPayload);
    // A queued error gives its type, code and the address that sent it. The echo it is about comes
    // from the bytes that were sent and the destination they went to.
    const QueuedError exceeded{kIcmpTimeExceeded, 0, V4("10.77.2.2")};
    ExpectHeard(HearPingError(flow, sent, V4("10.77.4.2"), exceeded),
                Expected{9, AnswerKind::TimeExceeded, V4("10.77.2.2")});
    ExpectHeard(HearPingError(flow, sent, V4("10.77.9.9"), exceeded), std::nullopt);
    // Type 12 is neither time exceeded nor unreachable and is not heard, while code 13 on an
    // unreachable still is.
    ExpectHeard(HearPingError(flow, sent, V4("10.77.4.2"), {12, 0, V4("10.77.2.2")}), std::nullopt);
    ExpectHeard(HearPingError(flow, sent, V4("10.77.4.2"), {kIcmpDestinationUnreachable, 13, V4("10.77.3.2")}),
                Expected{9, AnswerKind::Unreachable, V4("10.77.3.2")});

    const Flow flow6{true, V6({4, 0, 0, 0, 2}), 0};
    const auto sent6 = BuildEcho6Request(0x4444, 11, kPayload);
    ExpectHeard(HearPingError(flow6, sent6, V6({4, 0, 0, 0, 2}), {kIcmp6TimeExceeded, 0, V6({2})}),
                Expected{11, AnswerKind::TimeExceeded, V6({2})});
    // An IPv4 echo offered on an IPv6 flow yields nothing.
    ExpectHeard(HearPingError(flow6, sent, V6({4, 0, 0, 0, 2}), {kIcmp6TimeExceeded, 0, V6({2})}), std::nullopt);
}

}  // namespace
