/*
 * Drives PingUDP against a scripted UDP network and name service, checking the round-trip time it
 * returns, the datagram it sends and the socket calls it makes. Time runs on the network's
 * scripted clock, so waits are checked as elapsed milliseconds rather than real time. After every
 * run, ExpectTidy requires that sockets and winsock sessions are back where they started, that
 * probeRunning is down and that the abortRequested set in SetUp has been cleared. LastProbeFailure
 * gives the reason for a failure, and ProbeNotMadeTime marks a probe that never went out, apart
 * from NoResponseTime for one that went unanswered.
 */
#include "probes/udp_probe.h"
#include "test_udp_network.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

using Network = ScriptedUdpNetwork;

class UdpProbe : public ::testing::Test {
protected:
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    Network net;
    ProbeFlags flags;
    // Captured when the fixture is built, before any probe, so ExpectTidy can require PingUDP to
    // end every winsock session it starts.
    const int sessionsBefore = winsock::SessionCount();
    const uint32_t target = Ipv4("192.0.2.50");
    const uint32_t router = Ipv4("192.0.2.1");

    void SetUp() override
    {
        dns.add("target.test", "192.0.2.50");
        // Raised before each probe, so ExpectTidy's check that it is false shows that PingUDP
        // clears a pending abort request.
        flags.abortRequested = true;
    }

    // Every path ends the session, clears probeRunning and leaves no socket open.
    void ExpectTidy()
    {
        EXPECT_TRUE(net.open.empty());
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore);
        EXPECT_FALSE(flags.probeRunning);
        EXPECT_FALSE(flags.abortRequested);
        EXPECT_TRUE(boxes.messages.empty());
    }

    void TargetAnswersAfter(double ms)
    {
        // The route ignores the TTL, so every probe reaches the target, which answers with port
        // unreachable (destination unreachable, code 3) after ms milliseconds.
        net.route = [this, ms](int) {
            return Network::Answer{target, ms, packet::kIcmpDestinationUnreachable, 3};
        };
    }

    // Measured from the 5000-second mark the clock is reset to; a clock of 5000.3 s gives 300 ms.
    double elapsedMs() const { return (net.nowSeconds - 5000.0) * 1000; }
};

TEST_F(UdpProbe, AnswerGivesRoundTripOfTheDatagramSentWithTtl255)
{
    TargetAnswersAfter(12.5);
    bool runningDuringProbe = false;
    // Read at send time to show probeRunning is raised while the probe is in flight, since
    // ExpectTidy sees it lowered afterwards.
    net.onSend = [&](int) { runningDuringProbe = flags.probeRunning; };

    EXPECT_NEAR(PingUDP("target.test", flags), 12.5f, 1e-3);

    EXPECT_TRUE(runningDuringProbe);
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].timeToLive, 255);
    EXPECT_EQ(net.sent[0].payload, "87654321");
    EXPECT_EQ(net.sent[0].to.sin_port, winsock::htons(33434));
    EXPECT_EQ(net.sent[0].to.sin_addr.s_addr, target);
    // The listener opens only after the sender is fully set up, and the two close in reverse order
    // of opening.
    EXPECT_EQ(net.setUpAndCloseCalls(),
              (std::vector<std::string>{"socket udp 1", "setsockopt 1 timeout 300", "setsockopt 1 ttl 255",
                                        "socket raw 2", "bind 2", "setsockopt 2 timeout 300", "close 2",
                                        "close 1"}));
    EXPECT_EQ(LastProbeFailure(), "");
    ExpectTidy();
}

TEST_F(UdpProbe, SilenceGivesNoResponseTimeAfterTheWholeWait)
{
    EXPECT_EQ(PingUDP("target.test", flags), NoResponseTime);
    // The whole 300 ms listener timeout passes before PingUDP gives up, and no more.
    EXPECT_NEAR(elapsedMs(), 300, 1e-6);
    ExpectTidy();
}

// A datagram the system refuses to send makes no probe: no wait, and the reason.
TEST_F(UdpProbe, SendFailureMakesNoProbeAndSaysWhy)
{
    net.sendError = ENETUNREACH;
    EXPECT_EQ(PingUDP("target.test", flags), ProbeNotMadeTime);
    EXPECT_EQ(elapsedMs(), 0);
    EXPECT_EQ(LastProbeFailure(), "Could not send the probe: Network is unreachable.");
    ExpectTidy();
}

// No IPv6 socket can probe ::ffff:a.b.c.d: it is probed over IPv4, typed or
// as a name's only address.
TEST_F(UdpProbe, AnIpv4MappedAddressIsProbedOverIpv4)
{
    dns.add6("mapped.test", "::ffff:192.0.2.50");
    TargetAnswersAfter(5);
    for (const char* host : {"::ffff:192.0.2.50", "mapped.test"}) {
        SCOPED_TRACE(host);
        // Cleared so each host form is judged by its own single datagram.
        net.sent.clear();
        EXPECT_NEAR(PingUDP(host, flags), 5.0f, 1e-3);
        ASSERT_EQ(net.sent.size(), 1u);
        EXPECT_EQ(net.sent[0].to.sin_addr.s_addr, target);
        ExpectTidy();
    }
}

TEST_F(UdpProbe, HostWithoutAddressMakesNoProbe)
{
    EXPECT_EQ(PingUDP("nowhere.test", flags), ProbeNotMadeTime);
    // The name fails to resolve before any socket call, so nothing is opened or closed.
    EXPECT_TRUE(net.calls.empty());
    EXPECT_TRUE(LastProbeFailure().contains("nowhere.test"));
    ExpectTidy();
}

TEST_F(UdpProbe, SetUpFailureAtEachStepClosesWhatWasOpened)
{
    // failingCall counts set-up calls in the order of the first test's call list; for example,
    // call 5 is the bind, by which point both sockets exist, so both close, listener first.
    struct Case {
        int failingCall;
        std::vector<std::string> closes;
    } cases[] = {
        {1, {}},                       // sender socket
        {2, {"close 1"}},              // sender timeout
        {3, {"close 1"}},              // time-to-live
        {4, {"close 1"}},              // listener socket
        {5, {"close 2", "close 1"}},  // listener bind
        {6, {"close 2", "close 1"}},  // listener timeout
    };
    QStringList reasons;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCall);
        // A fresh scripted network for each case; the checks read this one's calls, not the
        // fixture's net.
        Network scripted;
        scripted.failingSetUpCall = c.failingCall;

        EXPECT_EQ(PingUDP("target.test", flags), ProbeNotMadeTime);

        std::vector<std::string> closes;
        for (const std::string& call : scripted.calls)
            if (call.rfind("close", 0) == 0) closes.push_back(call);
        EXPECT_EQ(closes, c.closes);
        EXPECT_TRUE(scripted.sent.empty());
        EXPECT_TRUE(scripted.open.empty());
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore);
        reasons << LastProbeFailure();
    }
    reasons.removeDuplicates();
    // Six distinct non-empty reasons: each step that can fail reports its own.
    EXPECT_EQ(reasons.size(), 6) << reasons.join(" | ").toStdString();
    EXPECT_FALSE(reasons.contains(""));
}

TEST_F(UdpProbe, OnlyAnErrorQuotingThisDatagramAnswersIt)
{
    const uint32_t stranger = Ipv4("198.51.100.9");
    // The sender's source port, which an answer's quoted UDP header must carry.
    const uint16_t ourPort = Network::SourcePortOf(1);
    const uint8_t echo[] = {'p', 'i', 'n', 'g'};
    std::vector<uint8_t> cutAnswer =
        Network::IcmpErrorPacket(target, 3, 3, target, ourPort, 33434);
    // With 20-byte IPv4 headers, outer IP 20 + ICMP 8 + quoted IP 20 = 48 bytes, so 52 keeps only
    // 4 of the quoted UDP header's 8.
    cutAnswer.resize(52);  // ends inside the quoted UDP header
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    } cases[] = {
        {"echo request from elsewhere",
         packet::BuildIpv4Packet(stranger, Network::kClient, packet::kProtocolIcmp, 64,
                                 packet::BuildEchoRequest(7, 1, echo))},
        {"another source port", Network::IcmpErrorPacket(stranger, 3, 3, target, ourPort + 1, 33434)},
        {"another destination", Network::IcmpErrorPacket(stranger, 11, 0, stranger, ourPort, 33434)},
        {"another destination port", Network::IcmpErrorPacket(stranger, 3, 3, target, ourPort, 33435)},
        {"a quote cut short", cutAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset so waits from the previous case do not carry into this one.
        net.nowSeconds = 5000.0;
        // The stranger's packet arrives 5 ms in, before the target's 40 ms answer; ignoring it
        // must leave the measured time at 40 ms.
        net.strangersForNextProbe = {{c.packet, stranger, 5}};
        TargetAnswersAfter(40);
        EXPECT_NEAR(PingUDP("target.test", flags), 40.0f, 1e-3);
    }
    ExpectTidy();
}

TEST_F(UdpProbe, StrangerDoesNotStretchTheWait)
{
    net.strangersForNextProbe = {
        {Network::IcmpErrorPacket(router, 11, 0, router, 1234, 53), router, 100}};

    EXPECT_EQ(PingUDP("target.test", flags), NoResponseTime);

    EXPECT_NEAR(elapsedMs(), 300, 1e-6);
    const auto& calls = net.calls;
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [](const std::string& call) {
                               // A prefix match, so "timeout 20" also matches "timeout 200": the
                               // 300 ms wait minus the stranger's 100 ms, set again after the
                               // stranger's packet is discarded.
                               return call.rfind("setsockopt 2 timeout 20", 0) == 0;  // 200 ms left
                           }),
              calls.end());
    ExpectTidy();
}

}  // namespace
