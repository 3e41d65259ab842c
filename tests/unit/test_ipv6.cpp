// IPv6 beside IPv4: address text in and out, ICMPv6 errors as bytes, and how
// a name becomes the address a probe goes to.

#include "platform/net/ipv6_text.h"
#include "platform/net/packet6.h"
#include "resolution/host_cache.h"
#include "resolution/modIP_DomainsAPI.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <net/if.h>

namespace {

using packet::Bytes;

TEST(Ipv6Text, AcceptedFormsComeOutCanonical)
{
    struct Case {
        const char* typed;
        const char* canonical;
    } cases[] = {
        {"2001:db8::1", "2001:db8::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},        // the first of two equal runs
        {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},          // the longer run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},     // one zero group stays
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},             // IPv4-mapped: its tail in dots
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},         // other IPv4 tails: hexadecimal
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fd00:77:1:0:0:0:0:2", "fd00:77:1::2"},
        {"fe80::1%lo", "fe80::1%lo"},
        {"[fe80::a:b%lo]", "fe80::a:b%lo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto address = platform::ParseIpv6Text(c.typed);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(platform::FormatIpv6(*address), c.canonical);
        EXPECT_EQ(platform::ParseIpv6Text(c.canonical), address);  // canonical text reads back the same
    }
    // A zone by number names the same interface.
    const std::string byIndex = "fe80::1%" + std::to_string(if_nametoindex("lo"));
    ASSERT_TRUE(platform::ParseIpv6Text(byIndex));
    EXPECT_EQ(platform::ParseIpv6Text(byIndex)->scopeId, if_nametoindex("lo"));
    EXPECT_EQ(platform::FormatIpv6(*platform::ParseIpv6Text(byIndex)), "fe80::1%lo");
}

TEST(Ipv6Text, JunkIsNoAddress)
{
    // Refused here are plain IPv4 text and names, surrounding spaces, unbalanced or doubled
    // brackets, more than one '::', groups over four digits, and seven or nine groups without
    // '::'. So are short or out-of-range dotted tails, and zones that are empty, unknown, too
    // large a number, or on the non-link-local addresses tried.
    for (const char* junk : {"", "[]", "2001:db8::1::2", "2001:db8:::1", "12345::", "2001:db8::g", "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7", "::ffff:1.2.3", "::ffff:1.2.3.256", "192.0.2.1", "gw.test", " ::1", "::1 ",
                             "[2001:db8::1", "2001:db8::1]", "[[::1]]", "fe80::1%", "fe80::1%no-such-if9",
                             "fe80::1%99999999999", "2001:db8::1%lo", "::1%lo", "%lo"})
        EXPECT_FALSE(platform::IsIpv6Text(junk)) << junk;
}

TEST(Ipv6Text, OnlyAnIpv4MappedAddressStandsForAnIpv4Address)
{
    struct Case {
        const char* text;
        std::optional<uint32_t> ipv4;
    } cases[] = {
        {"::ffff:192.0.2.1", Ipv4("192.0.2.1")},
        {"::ffff:0.0.0.0", 0u},
        {"::192.0.2.1", std::nullopt},            // IPv4-compatible, not mapped
        {"::ffff:0:192.0.2.1", std::nullopt},     // IPv4-translated
        {"64:ff9b::192.0.2.1", std::nullopt},     // NAT64
        {"1::ffff:192.0.2.1", std::nullopt},
        {"fd00:77:4::2", std::nullopt},
    };
    // Every text here parses, so the optional is dereferenced unchecked.
    for (const Case& c : cases)
        EXPECT_EQ(platform::MappedIpv4(platform::ParseIpv6Text(c.text)->bytes), c.ipv4) << c.text;
}

// A port unreachable from 2001:db8::9 to 2001:db8::1, as the wire carries it,
// quoting the UDP datagram 2001:db8::1 port 40000 -> 2001:db8::9 port 33434.
const std::vector<uint8_t> kPortUnreachable = {
    0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                                        // type 1 code 4
    0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x11, 0x01,                                        // IPv6, 16 bytes of UDP, hop limit 1
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,                         // source
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09,                         // destination
    0x9c, 0x40, 0x82, 0x9a, 0x00, 0x10, 0x12, 0x34,                                        // UDP header
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,                                        // its payload
};

TEST(Icmp6Packets, AnErrorQuotingUdpIsRead)
{
    const auto message = packet::ParseIcmp6Message(kPortUnreachable);
    ASSERT_TRUE(message && message->quoted);
    EXPECT_EQ(message->header.type, packet::kIcmp6DestinationUnreachable);
    EXPECT_EQ(message->header.code, 4);
    const packet::QuotedDatagram6& quoted = *message->quoted;
    EXPECT_EQ(quoted.protocol, packet::kProtocolUdp);
    EXPECT_EQ(quoted.source, Ipv6("2001:db8::1"));
    EXPECT_EQ(quoted.destination, Ipv6("2001:db8::9"));
    EXPECT_EQ(quoted.sourcePort, 40000);
    EXPECT_EQ(quoted.destinationPort, 33434);

    // Cut anywhere inside the quoted headers: the message stays, the quote goes.
    for (size_t size = 8; size < 8 + 40 + 8; ++size) {
        const auto cut = packet::ParseIcmp6Message(Bytes(kPortUnreachable).first(size));
        ASSERT_TRUE(cut) << size;
        EXPECT_FALSE(cut->quoted) << size;
    }
    // Fewer than 8 bytes is no message at all.
    for (size_t size = 0; size < 8; ++size) EXPECT_FALSE(packet::ParseIcmp6Message(Bytes(kPortUnreachable).first(size)));

    // No IPv6 header behind it (version 4), or a message that quotes nothing (an echo reply).
    auto notIpv6 = kPortUnreachable;
    // Byte 8 starts the quoted header, and 0x45 puts version 4 in its top nibble.
    notIpv6[8] = 0x45;
    EXPECT_FALSE(packet::ParseIcmp6Message(notIpv6)->quoted);
    auto reply = kPortUnreachable;
    // An echo reply quotes nothing, even with the same bytes behind its header.
    reply[0] = packet::kIcmp6EchoReply;
    EXPECT_FALSE(packet::ParseIcmp6Message(reply)->quoted);
}

TEST(Icmp6Packets, BuiltErrorsReadBackWithAValidChecksum)
{
    // These are a router's address and the client's: the error goes from router to client and
    // quotes a datagram the client sent toward fd00:77:4::2.
    const packet::Ipv6Bytes from = Ipv6("fd00:77:2::2"), to = Ipv6("fd00:77:1::1");
    packet::QuotedDatagram6 udp;
    udp.source = to;
    udp.destination = Ipv6("fd00:77:4::2");
    udp.protocol = packet::kProtocolUdp;
    udp.sourcePort = 51000;
    udp.destinationPort = 33434;
    // The echo quote copies the UDP quote's addresses, zeroes the ports and adds an echo id and
    // sequence.
    packet::QuotedDatagram6 echo = udp;
    echo.protocol = packet::kProtocolIcmpv6;
    echo.sourcePort = echo.destinationPort = 0;
    echo.echoId = 0x1234;
    echo.echoSequence = 7;
    for (const packet::QuotedDatagram6& quoted : {udp, echo}) {
        const auto bytes = packet::BuildIcmp6Error(packet::kIcmp6TimeExceeded, 0, from, to, quoted);
        EXPECT_EQ(packet::Icmp6Checksum(from, to, bytes), 0);  // a checksum over itself sums to zero
        const auto message = packet::ParseIcmp6Message(bytes);
        ASSERT_TRUE(message && message->quoted);
        const packet::QuotedDatagram6& read = *message->quoted;
        EXPECT_EQ(read.source, quoted.source);
        EXPECT_EQ(read.destination, quoted.destination);
        EXPECT_EQ(read.protocol, quoted.protocol);
        EXPECT_EQ(read.sourcePort, quoted.sourcePort);
        EXPECT_EQ(read.destinationPort, quoted.destinationPort);
        EXPECT_EQ(read.echoId, quoted.echoId);
        EXPECT_EQ(read.echoSequence, quoted.echoSequence);
    }
}

// Each test owns a scripted name service and a message-box recorder, and notes the session count
// before it starts.
class Ipv6Names : public ::testing::Test {
protected:
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    int sessionsBefore = winsock::SessionCount();
};

TEST_F(Ipv6Names, ANameGoesToItsIpv4AddressElseToItsIpv6Address)
{
    // Although v6only.test is added with upper case and a redundant zero group, it must still come
    // back in canonical text.
    dns.add("v4only.test", "192.0.2.1");
    dns.add6("v6only.test", "2001:DB8:0::6");
    dns.add("both.test", "192.0.2.2");
    dns.add6("both.test", "2001:db8::2");
    struct Case {
        const char* name;
        const char* address;
    } cases[] = {
        {"v4only.test", "192.0.2.1"},
        {"v6only.test", "2001:db8::6"},
        {"both.test", "192.0.2.2"},
        {"nowhere.test", "0.0.0.0"},
        {"2001:0db8::0:7", "2001:db8::7"},  // an address typed as the name
        {"[::ffff:c000:201]", "::ffff:192.0.2.1"},
    };
    for (const Case& c : cases) {
        for (bool keep : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? " kept" : ""));
            // An IPv4 address wins when both exist, and an unknown name gives 0.0.0.0. An address
            // typed as the name comes back canonical, with an IPv4-mapped one getting a dotted
            // tail.
            EXPECT_EQ(HostToAddressText(c.name, keep), c.address);
            // With keep set, the call leaves exactly one session open, which EndWinsockSession
            // closes before the next case; without it none remains.
            EXPECT_EQ(winsock::SessionCount(), sessionsBefore + (keep ? 1 : 0));
            if (keep) EndWinsockSession();
        }
    }
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(Ipv6Names, ReverseLookupsAndTheirMemoryLeaveCacheDatAlone)
{
    dns.add6("r1.bed.test", "fd00:77:1::2");
    EXPECT_EQ(ReverseLookupHost("fd00:77:1::2", false), "r1.bed.test");
    // A failed reverse lookup gives "*" and, like a found name, leaves no session open when keep
    // is false.
    EXPECT_EQ(ReverseLookupHost("fd00:77:1::99", false), "*");
    EXPECT_EQ(winsock::SessionCount(), sessionsBefore);

    QTemporaryDir dir;
    const QString path = dir.filePath("cache.dat");
    HostCache cache;
    dns.add("gw.test", "192.0.2.1");
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.1", false), "gw.test");
    SaveHostCache(cache, path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // This holds the file as written with one IPv4 entry, to compare against after the IPv6
    // lookups.
    const QByteArray ipv4Only = file.readAll();
    file.close();

    // The count is zeroed so that only the IPv6 lookups below are counted.
    dns.reverseLookups = 0;
    for (int i = 0; i < 2; ++i) {
        // Two rounds over the same two addresses cost only two lookups, so a failed lookup's "*"
        // is remembered as well as a found name.
        EXPECT_EQ(LookupCachedHostName(cache, "FD00:77:1::2", false), "r1.bed.test");
        EXPECT_EQ(LookupCachedHostName(cache, "fd00:77:1::99", false), "*");
    }
    EXPECT_EQ(dns.reverseLookups, 2);  // each address once; then from memory
    EXPECT_EQ(cache.count(), 1);       // cache.dat's records hold the IPv4 entry only
    SaveHostCache(cache, path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The remembered IPv6 entries leave the saved file byte for byte as it was.
    EXPECT_EQ(file.readAll(), ipv4Only);
    EXPECT_TRUE(boxes.messages.empty());
}

}  // namespace
