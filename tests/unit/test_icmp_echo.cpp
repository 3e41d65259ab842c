/*
 * Checks SendIcmpEcho and the IcmpEchoReply record against ScriptedIcmp, which counts the handles
 * it creates, logs each echo sent and keeps a list of handles still open, answering echoes through
 * a scripted callback. The record's bytes are read as a little-endian reply layout, and tests
 * pre-fill them to see whether a call wrote to them.
 */
#include "probes/icmp_echo.h"
#include "scripted_icmp.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using Answer = ScriptedIcmp::Answer;

// Every byte is 0x5A, so any write by SendIcmpEcho shows when the bytes are compared with a fresh
// marked record.
IcmpEchoReply MarkedReply()
{
    IcmpEchoReply reply;
    reply.bytes.fill(0x5A);
    return reply;
}

TEST(IcmpEchoReply, ReadsItsFieldsFromTheLittleEndianLayout)
{
    IcmpEchoReply reply;
    // Bytes 0-3 are the address in dotted order and 4-7 the status read little-endian. Bytes 8-11
    // are the round-trip time: FE FF FF FF read little-endian is 0xFFFFFFFE, which as a signed
    // 32-bit value is -2.
    const uint8_t header[] = {10, 77, 4, 2, 0x05, 0x2B, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(header), std::end(header), reply.bytes.begin());
    EXPECT_EQ(reply.Address(), Ipv4("10.77.4.2"));
    EXPECT_EQ(reply.Status(), icmp::IP_TTL_EXPIRED_TRANSIT);
    EXPECT_EQ(reply.RoundTripTime(), -2);
}

TEST(SendIcmpEcho, AddressTextsThatInetAddrRefusesSendNothing)
{
    ScriptedIcmp library;
    for (const char* text : {"255.255.255.255", "not an address", ""}) {
        IcmpEchoReply reply = MarkedReply();
        EXPECT_EQ(SendIcmpEcho(text, "ECHO_PING", reply), -1) << text;
        EXPECT_EQ(reply.bytes, MarkedReply().bytes) << text;
    }
    EXPECT_EQ(library.created, 0);
}

TEST(SendIcmpEcho, NoHandleGivesZeroAndLeavesTheRecord)
{
    ScriptedIcmp library;
    library.refuseHandles = true;
    IcmpEchoReply reply = MarkedReply();
    // Without a handle the result is 0, distinct from the -1 of a bad address, and no echo is
    // sent.
    EXPECT_EQ(SendIcmpEcho("127.0.0.1", "ECHO_PING", reply), 0);
    EXPECT_EQ(reply.bytes, MarkedReply().bytes);
    EXPECT_TRUE(library.echoes.empty());
}

TEST(SendIcmpEcho, SendsTheTextAsPayloadWithoutOptionsIn287BytesWithin500Ms)
{
    ScriptedIcmp library;
    library.answer = [](size_t, uint8_t) { return Answer{Ipv4("10.77.1.2"), 21, icmp::IP_SUCCESS}; };
    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho("10.77.1.2", "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));

    ASSERT_EQ(library.echoes.size(), 1u);
    const ScriptedIcmp::Echo& echo = library.echoes[0];
    EXPECT_EQ(echo.destination, Ipv4("10.77.1.2"));
    EXPECT_EQ(echo.payload, "ECHO_PING");
    EXPECT_FALSE(echo.withOptions);
    EXPECT_EQ(echo.replySize, 287u);
    EXPECT_EQ(echo.timeout, 500u);
    EXPECT_EQ(reply.RoundTripTime(), 21);
    // An empty open list means the handle was closed after the echo.
    EXPECT_TRUE(library.open.empty());
}

TEST(SendIcmpEcho, ReturnsTheStatusTheLibraryLeftInTheRecord)
{
    ScriptedIcmp library;
    library.answer = [](size_t, uint8_t) { return Answer{Ipv4("10.77.4.1"), 3, icmp::IP_DEST_HOST_UNREACHABLE}; };
    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho("10.77.4.2", "ECHO_PING", reply), int32_t(icmp::IP_DEST_HOST_UNREACHABLE));
    EXPECT_EQ(reply.RoundTripTime(), 3);
    EXPECT_TRUE(library.open.empty());
}

// The record may still say "success" when the library wrote nothing into it:
// it was zero-filled, or it holds the answer of an earlier echo.
TEST(SendIcmpEcho, AnEchoWithoutReplyIsNeverASuccess)
{
    IcmpEchoReply answeredBefore;
    const uint8_t earlierAnswer[] = {10, 77, 4, 2, 0, 0, 0, 0, 30, 0, 0, 0};
    std::copy(std::begin(earlierAnswer), std::end(earlierAnswer), answeredBefore.bytes.begin());
    struct Case {
        const char* what;
        IcmpEchoReply record;
        uint32_t writtenStatus;  // IP_SUCCESS: the library writes nothing
        uint32_t expected;
    } cases[] = {
        {"zero-filled record, nothing written", IcmpEchoReply{}, icmp::IP_SUCCESS, icmp::IP_REQ_TIMED_OUT},
        {"earlier answer in the record, nothing written", answeredBefore, icmp::IP_SUCCESS, icmp::IP_REQ_TIMED_OUT},
        {"the library's own failure", answeredBefore, icmp::IP_GENERAL_FAILURE, icmp::IP_GENERAL_FAILURE},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedIcmp library;
        library.answer = [&](size_t, uint8_t) { return Answer{0, 0, c.writtenStatus}; };
        // Only the status may change; the round-trip time must keep whatever the record held
        // before the call.
        const int32_t roundTripBefore = c.record.RoundTripTime();
        EXPECT_EQ(SendIcmpEcho("10.77.4.2", "ECHO_PING", c.record), int32_t(c.expected));
        EXPECT_EQ(c.record.Status(), c.expected);
        EXPECT_EQ(c.record.RoundTripTime(), roundTripBefore);
        EXPECT_TRUE(library.open.empty());
    }
}

}  // namespace
