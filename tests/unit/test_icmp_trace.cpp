/*
 * Runs TraceIcmp against ScriptedIcmp and a scripted name service and checks the rows it writes,
 * through ResultsList, into a list view. The fixture's Route answers each echo by its TTL, with
 * routers at TTL 1 to 3 and the target from TTL 4. Its helpers silence chosen echoes or raise the
 * abort flag while one is in flight, counting echoes from 0 across the whole trace. Rows are
 * compared on hop, address and time; host names, colours and echo parameters are checked on their
 * own.
 */
#include "platform/gui/list_view.h"
#include "probes/icmp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "scripted_icmp.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<QStringList>;
using Answer = ScriptedIcmp::Answer;

const char* const kTarget = "192.0.2.50";
const char* const kRouters[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};

class IcmpTrace : public ::testing::Test {
protected:
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    ScriptedIcmp icmpLibrary;
    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};
    ProbeFlags flags;
    // The count is taken when the fixture is built, before any trace opens a session.
    const int sessionsBefore = winsock::SessionCount();

    void SetUp() override
    {
        tree.setHeaderLabels({"Hop", "IP", "Host", "Time"});
        dns.add("r1.test", kRouters[0]);
        dns.add("target.test", kTarget);
    }

    // Routers at TTL 1..3 answer after ttl * 10 ms, the target from TTL 4 on after 40 ms.
    static Answer Route(uint8_t ttl)
    {
        // Routers answer with TTL expired in transit, and from TTL 4 the target answers; an answer
        // from the target address is what lets the trace close with Done.
        if (ttl >= 4) return {Ipv4(kTarget), 40, icmp::IP_SUCCESS};
        return {Ipv4(kRouters[ttl - 1]), ttl * 10, icmp::IP_TTL_EXPIRED_TRANSIT};
    }

    // The route, except that the echoes numbered in `silent` (0-based) go unanswered.
    void RouteWithSilentEchoes(std::set<size_t> silent)
    {
        // Echoes are numbered across the whole trace, not per TTL, and a default Answer stands for
        // an echo that gets no reply.
        icmpLibrary.answer = [silent](size_t n, uint8_t ttl) { return silent.count(n) ? Answer{} : Route(ttl); };
    }

    void AbortDuringEcho(size_t echo)
    {
        // The hook runs while echo `echo` is in flight, so the trace finds the request set once
        // that echo has returned.
        icmpLibrary.during = [this, echo](size_t n) {
            if (n == echo) flags.abortRequested = true;
        };
    }

    // Hop, address and time of every row.
    Rows rows() const { return RowTexts(tree, {0, 1, 3}); }

    // The handle is closed and the trace's own session ended; each reverse
    // lookup for a row leaves one open, as the results list asks it to.
    void ExpectTidy()
    {
        EXPECT_TRUE(icmpLibrary.open.empty());
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore + dns.reverseLookups);
        EXPECT_TRUE(boxes.messages.empty());
    }
};

QStringList Hop(int hop)
{
    // Hop 3 gives "30.00ms" where the locale's point is '.', matching Route's ttl * 10; hop 4 is
    // the target at 40 ms.
    const QString ms = QString::number(hop * 10) + QLocale::system().decimalPoint() + "00ms";
    return {QString::number(hop), hop == 4 ? kTarget : kRouters[hop - 1], ms};
}

QStringList Message(const char* text)
{
    // Closing rows put their text in the hop column and a single space in the address and time
    // columns.
    return {text, " ", " "};
}

TEST_F(IcmpTrace, RoutersThenTheTargetThenDone)
{
    RouteWithSilentEchoes({});
    TraceIcmp(kTarget, list, flags);

    EXPECT_EQ(rows(), (Rows{Hop(1), Hop(2), Hop(3), Hop(4), Message("Done")}));
    EXPECT_EQ(icmpLibrary.ttls(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(tree.topLevelItem(0)->text(2), "r1.test");
    EXPECT_EQ(tree.topLevelItem(3)->text(2), "target.test");
    EXPECT_EQ(tree.topLevelItem(4)->text(2), "");
    ExpectTidy();
}

TEST_F(IcmpTrace, EchoesCarryThirtyTwoLettersAndTheTtlIn288BytesWithin2400Ms)
{
    RouteWithSilentEchoes({});
    TraceIcmp(kTarget, list, flags);

    ASSERT_FALSE(icmpLibrary.echoes.empty());
    for (const ScriptedIcmp::Echo& echo : icmpLibrary.echoes) {
        EXPECT_EQ(echo.destination, Ipv4(kTarget));
        EXPECT_EQ(echo.payload, std::string(32, 'a'));
        EXPECT_TRUE(echo.withOptions);
        EXPECT_EQ(echo.tos, 0);
        EXPECT_EQ(echo.replySize, 288u);
        EXPECT_EQ(echo.timeout, 2400u);
    }
    // One handle serves every echo of the trace.
    EXPECT_EQ(icmpLibrary.created, 1);
}

// Which message closes the trace when several conditions meet after one probe.
TEST_F(IcmpTrace, ClosingDecisionsTakePrecedenceInTheirOrder)
{
    struct Case {
        const char* what;
        std::set<size_t> silentEchoes;
        std::optional<size_t> abortDuring;
        Rows expected;
    };
    // Echo 3 is the TTL 4 echo the target answers, so Done beats the abort. Echo 1 is TTL 2, whose
    // router row is written before Aborted!. In the fourth case echoes 1 to 4 are the four misses
    // at TTL 2, so Host Unreachable! beats the abort of the last one. In the fifth, echoes 2 to 5
    // all miss at TTL 3.
    const Case cases[] = {
        {"abort while the target answers: Done wins", {}, 3, {Hop(1), Hop(2), Hop(3), Hop(4), Message("Done")}},
        {"abort while a router answers: its row, then Aborted!", {}, 1, {Hop(1), Hop(2), Message("Aborted!")}},
        {"abort during an unanswered probe: no row, Aborted!", {1}, 1, {Hop(1), Message("Aborted!")}},
        {"abort during the fourth unanswered probe: Host Unreachable! wins",
         {1, 2, 3, 4}, 4, {Hop(1), Message("Host Unreachable!")}},
        {"four unanswered probes at one TTL", {2, 3, 4, 5}, {}, {Hop(1), Hop(2), Message("Host Unreachable!")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's tree, echo log, flag and during hook outlive each case, so all are reset;
        // a stale hook would raise the abort again.
        tree.clear();
        icmpLibrary.echoes.clear();
        flags.abortRequested = false;
        RouteWithSilentEchoes(c.silentEchoes);
        icmpLibrary.during = [](size_t) {};
        if (c.abortDuring) AbortDuringEcho(*c.abortDuring);

        TraceIcmp(kTarget, list, flags);
        EXPECT_EQ(rows(), c.expected);
        ExpectTidy();
    }
}

TEST_F(IcmpTrace, UnansweredProbesRetryTheSameTtlAndAnAnswerResetsTheCount)
{
    // Three misses at TTL 2, an answer, three misses at TTL 3, an answer.
    RouteWithSilentEchoes({1, 2, 3, 5, 6, 7});
    // Echo 0 is TTL 1, echoes 1 to 3 miss at TTL 2 and echo 4 answers it, 5 to 7 miss at TTL 3 and
    // 8 answers, and 9 reaches the target. That makes ten echoes, and three misses never reach the
    // limit of four.
    TraceIcmp(kTarget, list, flags);

    EXPECT_EQ(icmpLibrary.ttls(), (std::vector<int>{1, 2, 2, 2, 2, 3, 3, 3, 3, 4}));
    EXPECT_EQ(rows(), (Rows{Hop(1), Hop(2), Hop(3), Hop(4), Message("Done")}));
    ExpectTidy();
}

TEST_F(IcmpTrace, UnansweredFirstProbesNeverEndInDone)
{
    // The target text and an empty last answer never compare equal.
    RouteWithSilentEchoes({0, 1, 2, 3});
    TraceIcmp(kTarget, list, flags);
    EXPECT_EQ(rows(), (Rows{Message("Host Unreachable!")}));
    ExpectTidy();
}

TEST_F(IcmpTrace, A255HopRouteWithoutTheTargetEndsWithoutAClosingRow)
{
    // Every answer comes from the same router and never from the target, so the trace runs out at
    // TTL 255 with 255 rows and writes no closing row.
    icmpLibrary.answer = [](size_t, uint8_t) { return Answer{Ipv4("198.51.100.7"), 0, icmp::IP_TTL_EXPIRED_TRANSIT}; };
    TraceIcmp(kTarget, list, flags);

    ASSERT_EQ(tree.topLevelItemCount(), 255);
    EXPECT_EQ(tree.topLevelItem(254)->text(0), "255");
    EXPECT_EQ(icmpLibrary.echoes.size(), 255u);
    EXPECT_EQ(icmpLibrary.echoes.back().ttl, 255);
    ExpectTidy();
}

TEST_F(IcmpTrace, RowColourFollowsTheWholeMillisecondTime)
{
    const int32_t times[] = {0, 200, 201, 400, 401};
    // Times are taken by echo number, one per TTL. Rows 1-4 come from a router that answers with
    // IP_SUCCESS, which does not end the trace, and TTL 5 is the target.
    icmpLibrary.answer = [&times](size_t n, uint8_t ttl) {
        return Answer{ttl == 5 ? Ipv4(kTarget) : Ipv4("198.51.100.1"), times[n], icmp::IP_SUCCESS};
    };
    TraceIcmp(kTarget, list, flags);

    // Rows are green up to 200 ms, blue from 201 to 400 and red above 400, applied to all four
    // columns.
    const QColor expected[] = {{0, 160, 0}, {0, 160, 0}, {0, 0, 180}, {0, 0, 180}, {180, 0, 0}};
    ASSERT_EQ(tree.topLevelItemCount(), 6);
    const QString point = QLocale::system().decimalPoint();
    EXPECT_EQ(tree.topLevelItem(0)->text(3), "0" + point + "00ms");
    for (int i = 0; i < 5; ++i) {
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(tree.topLevelItem(i)->foreground(column).color(), expected[i]) << i << " " << column;
    }
}

TEST_F(IcmpTrace, FailuresToStartGiveOneErrorRowAndLeaveNothingOpen)
{
    icmpLibrary.refuseHandles = true;
    TraceIcmp(kTarget, list, flags);
    EXPECT_EQ(rows(), (Rows{Message("ERROR!")}));
    EXPECT_TRUE(icmpLibrary.echoes.empty());
    ExpectTidy();

    tree.clear();
    icmpLibrary.refuseHandles = false;
    // Refused socket startup is switched off again straight after the trace so later tests start
    // normally. No handle is created and no session stays open.
    winsock::SetStartupRefused(true);
    TraceIcmp(kTarget, list, flags);
    winsock::SetStartupRefused(false);
    EXPECT_EQ(rows(), (Rows{Message("ERROR!")}));
    EXPECT_EQ(icmpLibrary.created, 0);
    EXPECT_TRUE(icmpLibrary.echoes.empty());
    EXPECT_EQ(winsock::SessionCount(), sessionsBefore);
}

}  // namespace
