/*
 * Runs Trace against a scripted network and name service and checks the rows it writes, through
 * ResultsList, into a four-column list view: hop, address, host and mean time, followed by a
 * message row such as Done, Host Unreachable!, ERROR! or Aborted!. Each test shapes the route, a
 * function from TTL to the answer a probe gets, and reads the rows back by column. Besides the
 * rows, tests check each datagram's TTL and payload, the row colours, socket and session cleanup,
 * and that strangers' packets and late answers count toward no hop.
 */
#include "platform/gui/list_view.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "test_udp_network.h"

#include <QTimer>
#include <gtest/gtest.h>

namespace {

using Network = ScriptedUdpNetwork;
using Rows = std::vector<QStringList>;

// Hop n's router is kRouters[n - 1]; the target sits at hop 4.
const uint32_t kRouters[] = {Ipv4("192.0.2.1"), Ipv4("192.0.2.2"), Ipv4("192.0.2.3")};
const uint32_t kTarget = Ipv4("192.0.2.50");

class UdpTrace : public ::testing::Test {
protected:
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    Network net;
    HostCache cache;
    ListView tree;
    // Declared after tree and cache so that both exist when the list is built from them.
    ResultsList list{tree, cache};
    ProbeFlags flags;
    const int sessionsBefore = winsock::SessionCount();

    void SetUp() override
    {
        // Columns 0 to 3; rows() reads 0, 1 and 3 and leaves out Host.
        tree.setHeaderLabels({"Hop", "IP", "Host", "Time"});
        dns.add("target.test", "192.0.2.50");
        RouteThroughThreeRouters({});
    }

    // Router n answers after n * 10 ms, the target at hop 4 after 40 ms;
    // `answerFrom` replaces the answering address of a hop (0: silent).
    void RouteThroughThreeRouters(std::map<int, uint32_t> answerFrom)
    {
        net.route = [answerFrom](int ttl) -> std::optional<Network::Answer> {
            // Every TTL of 4 or more reaches the target. For example, ttl 2 gives kRouters[1]
            // after 20 ms, while with answerFrom {{2, 0}} it gives nullopt, a silent hop.
            const int hop = std::min(ttl, 4);
            uint32_t from = hop == 4 ? kTarget : kRouters[hop - 1];
            if (answerFrom.count(hop)) from = answerFrom.at(hop);
            if (from == 0) return std::nullopt;
            // Only hop 4 answers with port unreachable, which the trace takes as reaching the
            // target.
            if (hop == 4) return Network::Answer{from, 40, packet::kIcmpDestinationUnreachable, 3};
            return Network::Answer{from, hop * 10.0};
        };
    }

    // Hop, address and time of every row.
    Rows rows() const { return RowTexts(tree, {0, 1, 3}); }

    // The trace ends its own session; each reverse lookup for a row leaves one
    // open, as the results list asks it to.
    void ExpectTidy()
    {
        EXPECT_TRUE(net.open.empty());
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore + dns.reverseLookups);
        EXPECT_TRUE(boxes.messages.empty());
    }
};

const QStringList kHop1{"1", "192.0.2.1", "10.00ms"};
const QStringList kHop2{"2", "192.0.2.2", "20.00ms"};
const QStringList kHop3{"3", "192.0.2.3", "30.00ms"};
const QStringList kHop4{"4", "192.0.2.50", "40.00ms"};
// Message rows carry their text in the hop column and a space in the address and time columns.
QStringList Message(const char* text)
{
    return {text, " ", " "};
}

TEST_F(UdpTrace, EndsAsTheHopsAnswer)
{
    struct Case {
        const char* what;
        const char* host;
        std::map<int, uint32_t> answerFrom;
        Rows expected;
    } cases[] = {
        {"every hop answers", "target.test", {}, {kHop1, kHop2, kHop3, kHop4, Message("Done")}},
        {"silent router after answering ones", "target.test", {{2, 0}}, {kHop1, Message("Host Unreachable!")}},
        {"silent first hop",
         "target.test",
         {{1, 0}},
         {{"1", "0.0.0.0", "300.00ms"}, kHop2, kHop3, kHop4, Message("Done")}},
        {"two hops answering from one address",
         "target.test",
         {{3, kRouters[1]}},
         {kHop1, kHop2, Message("Host Unreachable!")}},
        {"host without address", "nowhere.test", {}, {Message("ERROR!")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.clear();
        RouteThroughThreeRouters(c.answerFrom);
        Trace(c.host, list, flags);
        EXPECT_EQ(rows(), c.expected);
        ExpectTidy();
    }
}

TEST_F(UdpTrace, ProbesThreeTimesPerHopWithRisingTtl)
{
    Trace("target.test", list, flags);
    std::vector<int> ttls;
    for (const Network::Sent& s : net.sent) {
        ttls.push_back(s.timeToLive);
        EXPECT_EQ(s.payload, std::string(32, ' '));
        EXPECT_EQ(s.to.sin_addr.s_addr, kTarget);
        EXPECT_EQ(s.to.sin_port, winsock::htons(33434));
    }
    // Three probes per TTL, the TTL rising by one per hop, stopping once the target at hop 4
    // answers.
    EXPECT_EQ(ttls, (std::vector<int>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
    // The first hop's 10 ms mean colours its row green.
    EXPECT_EQ(tree.topLevelItem(0)->foreground(1).color(), QColor(0, 160, 0));
}

// Every probe of a hop takes the same delay, so the mean equals it: 200 ms stays green, 201 and
// 280 ms turn blue, and the target's 1 ms is green, in all four columns.
TEST_F(UdpTrace, RowsTakeTheirColourFromTheMeanTime)
{
    net.route = [](int ttl) -> std::optional<Network::Answer> {
        const double delays[] = {200, 201, 280};
        if (ttl == 4) return Network::Answer{kTarget, 1, packet::kIcmpDestinationUnreachable, 3};
        return Network::Answer{kRouters[ttl - 1], delays[ttl - 1]};
    };
    Trace("target.test", list, flags);
    ASSERT_EQ(tree.topLevelItemCount(), 5);
    const QColor expected[] = {{0, 160, 0}, {0, 0, 180}, {0, 0, 180}, {0, 160, 0}};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(tree.topLevelItem(row)->foreground(column).color(), expected[row]) << row << ' ' << column;
}

TEST_F(UdpTrace, SetUpFailureAtEachStepOfAHopEndsWithError)
{
    // Six set-up calls per probe, as in the probe tests, times three probes gives 18 per hop.
    constexpr int kSetUpCallsPerHop = 3 * 6;  // a socket pair per probe
    for (int step = 1; step <= kSetUpCallsPerHop; ++step) {
        SCOPED_TRACE(step);
        Network scripted;
        scripted.route = [](int ttl) -> std::optional<Network::Answer> {
            return Network::Answer{kRouters[ttl - 1], ttl * 10.0};
        };
        // Hops 1 and 2 use calls 1 to 36, so this fails hop 3's call number step; for example,
        // step 7 is call 43, the first call of its second probe.
        scripted.failingSetUpCall = 2 * kSetUpCallsPerHop + step;  // during hop 3
        tree.clear();

        Trace("target.test", list, flags);

        // A failure in any probe of hop 3 leaves that hop without a row and ends the trace with
        // ERROR!.
        EXPECT_EQ(rows(), (Rows{kHop1, kHop2, Message("ERROR!")}));
        EXPECT_TRUE(scripted.open.empty());
        EXPECT_FALSE(LastProbeFailure().isEmpty());
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore + dns.reverseLookups);
    }
}

// An abort during the target's hop has no effect: the trace reaches the target and ends with Done.
TEST_F(UdpTrace, AbortDuringAHopTakesEffectAfterItsRow)
{
    struct Case {
        int abortDuringHop;
        Rows expected;
    } cases[] = {
        {2, {kHop1, kHop2, Message("Aborted!")}},
        {4, {kHop1, kHop2, kHop3, kHop4, Message("Done")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.abortDuringHop);
        tree.clear();
        net.sent.clear();
        // Cleared because the previous case left an abort requested.
        flags.abortRequested = false;
        // ESC arrives as an event that the trace's next pump lets run.
        net.onSend = [&](int ttl) {
            if (ttl == c.abortDuringHop)
                QTimer::singleShot(0, [&] { flags.abortRequested = true; });
        };

        Trace("target.test", list, flags);

        EXPECT_EQ(rows(), c.expected);
        EXPECT_EQ(net.sent.size(), size_t(3 * c.abortDuringHop));
        ExpectTidy();
    }
}

TEST_F(UdpTrace, StrangersMessageDuringAProbeChangesNothing)
{
    const uint32_t stranger = Ipv4("198.51.100.9");
    // The stranger's message arrives 5 ms into the first probe.
    net.strangersForNextProbe = {
        {Network::IcmpErrorPacket(stranger, 3, 3, stranger, 5353, 33434), stranger, 5}};

    Trace("target.test", list, flags);

    EXPECT_EQ(rows(), (Rows{kHop1, kHop2, kHop3, kHop4, Message("Done")}));
    // The shortened wait is restored for the hop's next probe.
    const auto& calls = net.calls;
    const auto shortened = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        // The prefix matches any wait from 290 to 299 ms.
        return call.rfind("setsockopt 2 timeout 29", 0) == 0;  // 295 ms left, give or take rounding
    });
    ASSERT_NE(shortened, calls.end());
    // Two calls later, the listener's timeout is back to the full 300 ms for the hop's next probe.
    EXPECT_EQ(*std::next(shortened, 2), "setsockopt 2 timeout 300");
    ExpectTidy();
}

TEST_F(UdpTrace, NoClosingRowAfterHop255)
{
    net.route = [](int ttl) -> std::optional<Network::Answer> {
        return Network::Answer{Ipv4("10.9.0.0") + uint32_t(ttl << 24), 1};
    };

    Trace("target.test", list, flags);

    // The trace writes 255 rows and nothing after them: reaching the limit adds no message row.
    ASSERT_EQ(tree.topLevelItemCount(), 255);
    EXPECT_EQ(rows().back(), (QStringList{"255", "10.9.0.255", "1.00ms"}));
    ExpectTidy();
}

// Answers that come after the wait belong to their own probes: a late answer
// must not be counted for the probe that is waiting when it comes. The hop
// then counts as silent: its probes enter the mean with the whole wait (give
// or take the millisecond a wait is rounded up to when a stranger's message
// cuts into it) and its address is not renewed.
TEST_F(UdpTrace, HopAnsweringOnlyAfterTheWaitCountsAsSilent)
{
    struct Case {
        const char* what;
        int lateHop;
        Rows expected;  // hop and address
        double firstRowMs;
    } cases[] = {
        {"a router", 2, {{"1", "192.0.2.1"}, {"Host Unreachable!", " "}}, 10},
        {"the first hop",
         1,
         {{"1", "0.0.0.0"}, {"2", "192.0.2.2"}, {"3", "192.0.2.3"}, {"4", "192.0.2.50"}, {"Done", " "}},
         300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.clear();
        RouteThroughThreeRouters({});
        // The on-time route is kept so that the wrapper changes only lateHop's delay.
        const auto onTime = net.route;
        net.route = [&](int ttl) -> std::optional<Network::Answer> {
            std::optional<Network::Answer> answer = onTime(ttl);
            // 470 ms exceeds the 300 ms wait, so this answer arrives after its own probe's wait
            // has ended.
            if (ttl == c.lateHop) answer->delayMs = 470;
            return answer;
        };
        Trace("target.test", list, flags);
        EXPECT_EQ(RowTexts(tree, {0, 1}), c.expected);
        // chopped(2) drops the "ms" suffix; the 1 ms tolerance allows for the rounded wait.
        EXPECT_NEAR(tree.topLevelItem(0)->text(3).chopped(2).toDouble(), c.firstRowMs, 1);
        ExpectTidy();
    }
}

}  // namespace
