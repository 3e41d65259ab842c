/*
 * Tests the text line protocol between the window and the helper. A request line is "echo" or
 * "echo6" followed by tag, address, TTL, timeout and a hex payload or "-", then an optional
 * interface index and an optional "sum=" checksum. ParseRequest returns either the request or a
 * refusal word, together with any tag it managed to read. FormatRequest writes a line ending in a
 * newline, which the parser is given without. Answer lines start with a tag and an outcome word,
 * and FormatAnswer and ParseAnswer must round-trip every outcome.
 */
#include "platform/probe_protocol.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace probe_protocol;

namespace {

// Passes the text as raw bytes, with no trailing newline.
ParsedRequest Parse(const std::string& line)
{
    return ParseRequest({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

std::optional<Answer> ParseAnswerText(const std::string& line)
{
    return ParseAnswer({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

TEST(ProbeRequest, AWellFormedEchoIsReadWhole)
{
    // Each field is at the top of its range: the largest 32-bit tag, TTL 255 and a timeout of
    // 10000. The payload is two lowercase hex digits per byte.
    const auto parsed = Parse("echo 4294967295 10.77.4.2 255 10000 4543484f5f50494e47");
    ASSERT_TRUE(parsed.request) << parsed.refusal;
    EXPECT_EQ(parsed.request->tag, 4294967295u);
    EXPECT_EQ(parsed.request->destination, Ipv4("10.77.4.2"));
    EXPECT_EQ(parsed.request->ttl, 255);
    EXPECT_EQ(parsed.request->timeoutMs, 10000u);
    EXPECT_EQ(std::string(parsed.request->payload.begin(), parsed.request->payload.end()), "ECHO_PING");

    // "-" stands for an empty payload. TTL 1 and timeout 1 are the lowest values accepted.
    const auto empty = Parse("echo 1 127.0.0.1 1 1 -");
    ASSERT_TRUE(empty.request) << empty.refusal;
    EXPECT_TRUE(empty.request->payload.empty());
}

TEST(ProbeRequest, WhatTheWindowWritesTheHelperReadsBack)
{
    // The payload holds 0x00 and 0xff so that both extremes of a byte survive the hex form.
    const EchoRequest sent{77, Ipv4("192.0.2.10"), 3, 500, {0x00, 0xff, 'E'}, {}};
    std::string line = FormatRequest(sent);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    const auto parsed = Parse(line);
    ASSERT_TRUE(parsed.request) << parsed.refusal;
    EXPECT_EQ(parsed.request->tag, sent.tag);
    EXPECT_EQ(parsed.request->destination, sent.destination);
    EXPECT_EQ(parsed.request->ttl, sent.ttl);
    EXPECT_EQ(parsed.request->timeoutMs, sent.timeoutMs);
    EXPECT_EQ(parsed.request->payload, sent.payload);
}

TEST(ProbeRequest, EveryBadRequestIsRefusedWithItsReason)
{
    // Hex text for a payload of exactly kMaxPayload bytes, the longest accepted.
    const std::string maxPayload(2 * kMaxPayload, 'a');
    struct Case {
        std::string line;
        uint32_t tag;
        const char* reason;
    };
    // Tags must be nonzero decimal with no sign or leading zero and fit 32 bits. Fields are
    // separated by exactly one space. A trailing "\r", a NUL or a trailing space all count against
    // the payload. Addresses are four decimal parts of at most 255 with no leading zeros, and
    // names are refused.
    const Case cases[] = {
        {"", 0, "unknown-request"},
        {"ping 1 127.0.0.1 64 500 -", 0, "unknown-request"},
        {"ECHO 1 127.0.0.1 64 500 -", 0, "unknown-request"},
        {"echo", 0, "bad-tag"},
        {"echo 0 127.0.0.1 64 500 -", 0, "bad-tag"},
        {"echo -1 127.0.0.1 64 500 -", 0, "bad-tag"},
        {"echo 4294967296 127.0.0.1 64 500 -", 0, "bad-tag"},
        {"echo 01 127.0.0.1 64 500 -", 0, "bad-tag"},
        {"echo 5", 5, "field-count"},
        {"echo 5 127.0.0.1 64 500 - extra", 5, "field-count"},
        {"echo 5  127.0.0.1 64 500 -", 5, "field-count"},
        {"echo 5 127.0.0.1 64 500 -\r", 5, "bad-payload"},
        {"echo 5 127.0.0.1\t64 500 -", 5, "field-count"},
        {"echo 5 127.0.0 64 500 -", 5, "bad-address"},
        {"echo 5 127.0.0.1.1 64 500 -", 5, "bad-address"},
        {"echo 5 127.0.0.256 64 500 -", 5, "bad-address"},
        {"echo 5 127.0.0.01 64 500 -", 5, "bad-address"},
        {"echo 5 127..0.1 64 500 -", 5, "bad-address"},
        {"echo 5 localhost 64 500 -", 5, "bad-address"},
        {"echo 5 0.0.0.0 64 500 -", 5, "not-unicast"},
        {"echo 5 0.1.2.3 64 500 -", 5, "not-unicast"},
        {"echo 5 255.255.255.255 64 500 -", 5, "not-unicast"},
        {"echo 5 224.0.0.1 64 500 -", 5, "not-unicast"},
        {"echo 5 239.255.255.250 64 500 -", 5, "not-unicast"},
        {"echo 5 240.0.0.1 64 500 -", 5, "not-unicast"},
        {"echo 5 127.0.0.1 0 500 -", 5, "bad-ttl"},
        {"echo 5 127.0.0.1 256 500 -", 5, "bad-ttl"},
        {"echo 5 127.0.0.1 +1 500 -", 5, "bad-ttl"},
        {"echo 5 127.0.0.1 64 0 -", 5, "bad-timeout"},
        {"echo 5 127.0.0.1 64 10001 -", 5, "bad-timeout"},
        {"echo 5 127.0.0.1 64 500 ", 5, "bad-payload"},
        {"echo 5 127.0.0.1 64 500 abc", 5, "bad-payload"},
        {"echo 5 127.0.0.1 64 500 AB", 5, "bad-payload"},
        {"echo 5 127.0.0.1 64 500 zz", 5, "bad-payload"},
        {"echo 5 127.0.0.1 64 500 " + maxPayload + "aa", 5, "bad-payload"},
        {"echo 5 127.0.0.1 64 500 " + maxPayload + std::string(80, ' '), 0, "too-long"},
        {std::string("echo 5 127.0.0.1 64 500 -\0", 26), 5, "bad-payload"},
    };
    // Not unicast means 0.x.x.x, broadcast, 224–239 and 240 upward. TTL runs from 1 to 255 and the
    // timeout from 1 to 10000. The payload must be an even count of lowercase hex digits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const auto parsed = Parse(c.line);
        EXPECT_FALSE(parsed.request);
        // Once a valid tag has been read, every later refusal carries it. The too-long line
        // carries 0, so length is judged before any field is read.
        EXPECT_EQ(parsed.tag, c.tag);
        EXPECT_EQ(parsed.refusal, c.reason);
    }
    EXPECT_TRUE(Parse("echo 5 127.0.0.1 64 500 " + maxPayload).request);
}

TEST(ProbeRequest, AnIcmp6EchoNamesItsAddressInHex)
{
    // The IPv4 field is 0 when an IPv6 address is given. That address is written as 32 lowercase
    // hex digits with no separators.
    const EchoRequest sent{5, 0, 9, 2400, {'a'}, Ipv6("fd00:77:4::2")};
    std::string line = FormatRequest(sent);
    EXPECT_EQ(line, "echo6 5 fd000077000400000000000000000002 9 2400 61\n");
    line.pop_back();
    const auto parsed = Parse(line);
    ASSERT_TRUE(parsed.request) << parsed.refusal;
    EXPECT_EQ(parsed.request->destination6, sent.destination6);
    EXPECT_EQ(parsed.request->ttl, 9);
    EXPECT_EQ(parsed.request->payload, sent.payload);

    struct Case {
        const char* line;
        const char* reason;
    } refused[] = {
        {"echo6 5 fd00:77:4::2 9 2400 -", "bad-address"},                       // text form: not the protocol's
        {"echo6 5 FD000077000400000000000000000002 9 2400 -", "bad-address"},   // upper case
        {"echo6 5 fd00007700040000000000000000002 9 2400 -", "bad-address"},    // 31 digits
        {"echo6 5 10.77.4.2 9 2400 -", "bad-address"},
        {"echo 5 fd000077000400000000000000000002 9 2400 -", "bad-address"},
        {"echo6 5 00000000000000000000000000000000 9 2400 -", "not-unicast"},
        {"echo6 5 ff020000000000000000000000000001 9 2400 -", "not-unicast"},
        {"echo6 5 fd000077000400000000000000000002 0 2400 -", "bad-ttl"},
        {"echo6 5 fd000077000400000000000000000002 9 2400 - 0", "bad-zone"},
        {"echo6 5 fd000077000400000000000000000002 9 2400 - 02", "bad-zone"},
        {"echo6 5 fd000077000400000000000000000002 9 2400 - 2147483648", "bad-zone"},
        {"echo6 5 fd000077000400000000000000000002 9 2400 - eth0", "bad-zone"},
        {"echo 5 10.77.4.2 9 2400 - 2", "field-count"},
        {"echo6 5 fd000077000400000000000000000002 9 2400 - 2 3", "field-count"},
        // fe80::/10 without its interface: the kernel would choose one.
        {"echo6 5 fe800000000000000000000000000001 9 2400 -", "link-local-needs-zone"},
        {"echo6 5 febf0000000000000000000000000001 9 2400 -", "link-local-needs-zone"},
    };
    for (const Case& c : refused) {
        const auto read = Parse(c.line);
        EXPECT_FALSE(read.request) << c.line;
        EXPECT_EQ(read.refusal, c.reason) << c.line;
    }
}

TEST(ProbeRequest, ALinkLocalEcho6CarriesItsInterfaceIndex)
{
    // The interface index, 7, follows the payload as the last field.
    EchoRequest sent{5, 0, 9, 2400, {}, Ipv6("fe80::1"), 7};
    std::string line = FormatRequest(sent);
    EXPECT_EQ(line, "echo6 5 fe800000000000000000000000000001 9 2400 - 7\n");
    line.pop_back();
    const auto parsed = Parse(line);
    ASSERT_TRUE(parsed.request) << parsed.refusal;
    EXPECT_EQ(parsed.request->zone, 7u);
    EXPECT_EQ(parsed.request->destination6, sent.destination6);

    // Any other address may name an interface too; fec0:: lies just outside fe80::/10.
    const auto site = Parse("echo6 5 fec00000000000000000000000000001 9 2400 -");
    ASSERT_TRUE(site.request) << site.refusal;
    EXPECT_EQ(site.request->zone, 0u);
    // A non-link-local address keeps the index it was given and formats back unchanged.
    EXPECT_EQ(FormatRequest(*Parse("echo6 5 fd000077000400000000000000000002 9 2400 - 3").request),
              "echo6 5 fd000077000400000000000000000002 9 2400 - 3\n");
}

TEST(ProbeRequest, AFlowsChecksumIsTheLastFieldAndNeedsTwoPayloadBytes)
{
    // The address is link-local, so any checksum must come after its interface index.
    const std::string v6 = "echo6 5 fe800000000000000000000000000001 9 2400 6161";
    const struct {
        std::string line;
        uint16_t checksum;
        uint32_t zone;
    } read[] = {
        {"echo 5 10.77.4.2 9 2400 6161 sum=0000", 0x0000, 0},
        {"echo 5 10.77.4.2 9 2400 6161 sum=1a2b", 0x1a2b, 0},
        {"echo 5 10.77.4.2 9 2400 6161 sum=fffe", 0xfffe, 0},
        {v6 + " 3 sum=beef", 0xbeef, 3},
        {"echo6 5 fd000077000400000000000000000002 9 2400 6161 sum=beef", 0xbeef, 0},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.line);
        const auto parsed = Parse(c.line);
        ASSERT_TRUE(parsed.request) << parsed.refusal;
        EXPECT_EQ(parsed.request->checksum, c.checksum);
        EXPECT_EQ(parsed.request->zone, c.zone);
        EXPECT_EQ(FormatRequest(*parsed.request), c.line + "\n");
    }
    // Without the field, no checksum is set.
    EXPECT_EQ(Parse("echo 5 10.77.4.2 9 2400 6161").request->checksum, std::nullopt);

    const struct {
        std::string line;
        const char* reason;
    } refused[] = {
        {"echo 5 10.77.4.2 9 2400 6161 sum=ffff", "bad-sum"},  // no sum gives it
        {"echo 5 10.77.4.2 9 2400 6161 sum=1A2B", "bad-sum"},
        {"echo 5 10.77.4.2 9 2400 6161 sum=1a2", "bad-sum"},
        {"echo 5 10.77.4.2 9 2400 6161 sum=1a2b3", "bad-sum"},
        {"echo 5 10.77.4.2 9 2400 6161 sum=", "bad-sum"},
        {"echo 5 10.77.4.2 9 2400 6161 sum=+a2b", "bad-sum"},
        {"echo 5 10.77.4.2 9 2400 6161 sum=1a2b sum=1a2b", "field-count"},
        {"echo 5 10.77.4.2 9 2400 6161 summ=1a2b", "field-count"},
        {v6 + " sum=beef 3", "field-count"},
        {"echo 5 10.77.4.2 9 2400 - sum=1a2b", "sum-needs-payload"},
        {"echo 5 10.77.4.2 9 2400 61 sum=1a2b", "sum-needs-payload"},
        {v6 + " sum=beef", "link-local-needs-zone"},
    };
    for (const auto& c : refused) {
        const auto parsed = Parse(c.line);
        EXPECT_FALSE(parsed.request) << c.line;
        EXPECT_EQ(parsed.refusal, c.reason) << c.line;
        EXPECT_EQ(parsed.tag, 5u) << c.line;
    }
    // The longest request of all still fits a line.
    const std::string longest = "echo6 4294967295 fe800000000000000000000000000001 255 10000 " +
                                std::string(2 * kMaxPayload, 'a') + " 2147483647 sum=fffe";
    EXPECT_TRUE(Parse(longest).request) << Parse(longest).refusal;
}

TEST(ProbeAnswer, EachOutcomeSurvivesTheLine)
{
    // A reply carries the TTL it arrived with, and an unreachable answer carries its code. An
    // error carries a reason and tag 0. A timeout carries only its tag. The last three give the
    // sender as IPv6.
    const Answer answers[] = {
        {9, Outcome::Reply, Ipv4("10.77.4.2"), 20431, 61, {'E', 0}, {}, {}},
        {9, Outcome::Exceeded, Ipv4("10.77.2.2"), 812, 0, {}, {}, {}},
        {9, Outcome::Unreachable, Ipv4("10.77.3.2"), 1, 13, {}, {}, {}},
        {9, Outcome::Timeout, 0, 0, 0, {}, {}, {}},
        {0, Outcome::Error, 0, 0, 0, {}, "not-unicast", {}},
        {9, Outcome::Reply, 0, 20431, 0, {'E', 0}, {}, Ipv6("fd00:77:4::2")},
        {9, Outcome::Exceeded, 0, 812, 0, {}, {}, Ipv6("fd00:77:2::2")},
        {9, Outcome::Unreachable, 0, 1, 4, {}, {}, Ipv6("fd00:77:3::2")},
    };
    for (const Answer& sent : answers) {
        std::string line = FormatAnswer(sent);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        const auto read = ParseAnswerText(line);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->tag, sent.tag);
        EXPECT_EQ(read->outcome, sent.outcome);
        EXPECT_EQ(read->from, sent.from);
        EXPECT_EQ(read->microseconds, sent.microseconds);
        EXPECT_EQ(read->ttlOrCode, sent.ttlOrCode);
        EXPECT_EQ(read->data, sent.data);
        EXPECT_EQ(read->reason, sent.reason);
        EXPECT_EQ(read->from6, sent.from6);
    }
    // Refused: an empty line, the greeting, a bare tag, a reply missing its data field, a
    // non-numeric tag, a TTL above 255, an unknown outcome, and an error whose reason is missing
    // or two words long.
    for (const char* garbage : {"", "ready", "1", "1 reply 10.0.0.1 5 64", "x timeout", "1 exceeded 10.0.0.1 5 300",
                                "1 unknown 10.0.0.1 5 3", "1 error", "1 error two words"})
        EXPECT_FALSE(ParseAnswerText(garbage)) << garbage;
}

}  // namespace
