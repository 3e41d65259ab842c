/*
 * Tests the building and parsing of IPv4 and ICMP packets. Helpers assemble raw byte vectors, and
 * the tests check either what the parsers read from them or that the parsers refuse them. Every
 * parser returns an empty optional when it refuses its input. A parsed ICMP message carries a
 * quoted datagram only for error types, and only when the whole quoted header and eight bytes
 * after it are present. Builders are checked by a checksum that sums to zero and by a round trip
 * through the parsers.
 */
#include "platform/net/packet.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace packet;

namespace {

// Joins the parts in the order given, with no separators.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An IPv4 header of `words` 32-bit words (options filled with NOPs).
std::vector<uint8_t> IpHeader(int words, uint8_t protocol, const char* source, const char* destination,
                              uint8_t ttl = 64)
{
    // Filled with 0x01 first, so every byte past the 20-byte base header reads as a NOP option.
    std::vector<uint8_t> header(size_t(words) * 4, 0x01);
    // Built with an empty payload, so only its header bytes are copied over the front of `header`.
    const auto base = BuildIpv4Packet(Ipv4(source), Ipv4(destination), protocol, ttl, {});
    std::copy(base.begin(), base.end(), header.begin());
    // Version 4 goes in the high nibble and the length in words in the low nibble. For example, 6
    // words gives 0x46, a 24-byte header.
    header[0] = uint8_t(0x40 | words);
    return header;
}

// A raw-socket view of a router's time-exceeded answer to our echo: the outer
// header carries options, and so does the quoted one.
std::vector<uint8_t> TimeExceededForEcho(uint16_t id, uint16_t sequence)
{
    // Only the first 8 bytes of this echo are quoted: the ICMP header holding the id and the
    // sequence.
    const auto quotedEcho = BuildEchoRequest(id, sequence, std::vector<uint8_t>(32, 'a'));
    // Outer header of 24 bytes, 8-byte ICMP header, quoted header of 28 bytes with TTL 1, then 8
    // echo bytes. That is 68 bytes in all.
    return Concat({IpHeader(6, kProtocolIcmp, "10.77.2.2", "10.77.1.1"),
                   {kIcmpTimeExceeded, 0, 0, 0, 0, 0, 0, 0},
                   IpHeader(7, kProtocolIcmp, "10.77.1.1", "10.77.4.2", 1),
                   {quotedEcho.begin(), quotedEcho.begin() + 8}});
}

}  // namespace

TEST(Packet, ReadsHeadersWithOptionsAndTheQuotedEcho)
{
    const auto bytes = TimeExceededForEcho(0x1234, 0xBEEF);
    const auto parsed = ParseIcmpPacket(bytes);
    ASSERT_TRUE(parsed);
    // 24 comes from the 6 words the helper was given for the outer header.
    EXPECT_EQ(parsed->ip.headerLength, 24u);
    EXPECT_EQ(parsed->ip.source, Ipv4("10.77.2.2"));
    EXPECT_EQ(parsed->icmp.header.type, kIcmpTimeExceeded);
    ASSERT_TRUE(parsed->icmp.quoted);
    EXPECT_EQ(parsed->icmp.quoted->destination, Ipv4("10.77.4.2"));
    EXPECT_EQ(parsed->icmp.quoted->protocol, kProtocolIcmp);
    EXPECT_EQ(parsed->icmp.quoted->echoId, 0x1234);
    EXPECT_EQ(parsed->icmp.quoted->echoSequence, 0xBEEF);
}

TEST(Packet, EveryTruncationIsRefusedOrLeavesTheQuoteOut)
{
    const auto bytes = TimeExceededForEcho(7, 9);
    // Prefixes shorter than 24 + 8 = 32 bytes must be refused. Every prefix from 32 up to 67 bytes
    // parses but without a quote. At 60 bytes, for example, the quoted header is whole but none of
    // the echo bytes are present.
    const size_t outerHeader = 24, quoteEnd = bytes.size();
    for (size_t size = 0; size < quoteEnd; ++size) {
        const auto parsed = ParseIcmpPacket(Bytes(bytes).first(size));
        if (size < outerHeader + kIcmpHeaderLength) {
            EXPECT_FALSE(parsed) << size;
        } else {
            ASSERT_TRUE(parsed) << size;
            EXPECT_FALSE(parsed->icmp.quoted) << size;
        }
    }
}

TEST(Packet, RefusesHeadersThatAreNotIpv4OrClaimTooMuch)
{
    struct Case {
        const char* what;
        uint8_t firstByte;
        size_t size;
    };
    // 0x65 claims version 6. 0x44 claims 4 words, 16 bytes, below the 20-byte minimum. 0x4F claims
    // 15 words, 60 bytes, but only 56 are present. 0x45 with 19 bytes is short of its own 20.
    for (const Case& c : {Case{"version 6", 0x65, 40}, Case{"header of four words", 0x44, 40},
                          Case{"header longer than the bytes", 0x4F, 56}, Case{"short", 0x45, 19}}) {
        // Each case starts from a valid 20-byte header, is resized with zeros and then has its
        // first byte replaced.
        std::vector<uint8_t> bytes = IpHeader(5, kProtocolIcmp, "127.0.0.1", "127.0.0.1");
        bytes.resize(c.size, 0);
        bytes[0] = c.firstByte;
        EXPECT_FALSE(ParseIpv4Header(bytes)) << c.what;
    }
}

TEST(Packet, OnlyErrorsQuoteADatagram)
{
    // An echo reply with id 1 and sequence 2 in bytes 4–7, followed by bytes shaped like an IP
    // header. Because the type is not an error, they stay body, so the body is everything after
    // the first 8 bytes.
    const auto reply = Concat({{kIcmpEchoReply, 0, 0, 0, 0, 1, 0, 2},
                               IpHeader(5, kProtocolIcmp, "1.2.3.4", "5.6.7.8"), std::vector<uint8_t>(8)});
    const auto parsed = ParseIcmpMessage(reply);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->quoted);
    EXPECT_EQ(parsed->header.id, 1);
    EXPECT_EQ(parsed->header.sequence, 2);
    EXPECT_EQ(parsed->body.size(), reply.size() - 8);
}

TEST(Packet, ChecksumFollowsTheOnesComplementSum)
{
    // The 16-bit words 0x0001 + 0xF203 + 0xF4F5 + 0xF6F7 sum to 0x2DDF0. Folding the carry gives
    // 0xDDF0 + 0x2 = 0xDDF2, and its complement is 0x220D.
    const std::vector<uint8_t> even{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(InternetChecksum(even), 0x220D);
    const std::vector<uint8_t> odd{0x00, 0x01, 0xF2};  // the last byte is padded with zero
    EXPECT_EQ(InternetChecksum(odd), uint16_t(~(0x0001 + 0xF200)));
}

TEST(Packet, EchoRequestCarriesIdSequencePayloadAndAValidChecksum)
{
    const std::string payload = "ECHO_PING";
    const auto message = BuildEchoRequest(0xABCD, 0x0102, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    ASSERT_EQ(message.size(), 8 + payload.size());
    EXPECT_EQ(message[0], kIcmpEchoRequest);
    // Id and sequence are stored high byte first: byte 4 holds 0xAB of 0xABCD, and byte 7 holds
    // 0x02 of 0x0102.
    EXPECT_EQ(message[4], 0xAB);
    EXPECT_EQ(message[7], 0x02);
    EXPECT_EQ(std::string(message.begin() + 8, message.end()), payload);
    // Summed with its stored checksum included, a correct message gives zero.
    EXPECT_EQ(InternetChecksum(message), 0);
}

TEST(Packet, BuiltErrorsReadBackAsTheyWereMade)
{
    // The UDP quote carries ports and the echo quote carries an id and a sequence. 65535 checks
    // the top of the 16-bit range.
    QuotedDatagram udp;
    udp.source = Ipv4("10.77.1.1");
    udp.destination = Ipv4("10.77.4.2");
    udp.protocol = kProtocolUdp;
    udp.sourcePort = 40001;
    udp.destinationPort = 33434;
    QuotedDatagram echo;
    echo.source = Ipv4("10.77.1.1");
    echo.destination = Ipv4("10.77.4.9");
    echo.protocol = kProtocolIcmp;
    echo.echoId = 99;
    echo.echoSequence = 65535;

    // Each quote is built into a destination-unreachable error with code 3, wrapped in IPv4, and
    // parsed back. Every field must return unchanged, including the ones the other protocol leaves
    // unset.
    for (const QuotedDatagram& quoted : {udp, echo}) {
        const auto message = BuildIcmpError(kIcmpDestinationUnreachable, 3, quoted);
        EXPECT_EQ(InternetChecksum(message), 0);
        const auto wrapped = BuildIpv4Packet(Ipv4("10.77.4.2"), Ipv4("10.77.1.1"), kProtocolIcmp, 64, message);
        const auto parsed = ParseIcmpPacket(wrapped);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->ip.source, Ipv4("10.77.4.2"));
        EXPECT_EQ(parsed->icmp.header.code, 3);
        ASSERT_TRUE(parsed->icmp.quoted);
        const QuotedDatagram& back = *parsed->icmp.quoted;
        EXPECT_EQ(back.source, quoted.source);
        EXPECT_EQ(back.destination, quoted.destination);
        EXPECT_EQ(back.protocol, quoted.protocol);
        EXPECT_EQ(back.sourcePort, quoted.sourcePort);
        EXPECT_EQ(back.destinationPort, quoted.destinationPort);
        EXPECT_EQ(back.echoId, quoted.echoId);
        EXPECT_EQ(back.echoSequence, quoted.echoSequence);
    }
}
