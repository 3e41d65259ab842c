// ICMP echo and ICMP trace on the test bed: real packets through real
// routers, with a ping socket (group range open) and a raw socket (closed).
#include "bed_support.h"

#include "platform/net/icmp.h"
#include "platform/gui/list_view.h"
#include "probes/icmp_echo.h"
#include "probes/icmp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <unistd.h>

namespace {

using Rows = std::vector<QStringList>;

// Hop, address and host of every row (times vary).
Rows RowsWithoutTimes(const ListView& tree)
{
    return RowTexts(tree, {0, 1, 2});
}

Rows HopRows(const Bed& bed, int through)
{
    Rows rows;
    for (int hop = 1; hop <= through; ++hop)
        rows.push_back({QString::number(hop), bed.hops[size_t(hop - 1)], bed.hopNames[size_t(hop - 1)]});
    return rows;
}

// The whole milliseconds of a row's time text ("253.00ms" -> 253).
int RowMilliseconds(const ListView& tree, int row)
{
    return tree.topLevelItem(row)->text(3).section(QRegularExpression("[^0-9]"), 0, 0).toInt();
}

class IcmpOnTheBed : public ::testing::Test {
protected:
    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};
    ProbeFlags flags;
    MessageBoxRecorder boxes;

    void SetUp() override { tree.setHeaderLabels({"Hop", "IP", "Host", "Time"}); }
};

// The same behaviour through either kind of socket.
class IcmpBothSockets : public IcmpOnTheBed, public ::testing::WithParamInterface<const char*> {
protected:
    std::optional<ScopedBedSwitch> range;

    void SetUp() override
    {
        IcmpOnTheBed::SetUp();
        if (!TheBed()) return;
        range.emplace(QStringList{"ping-range", GetParam()}, QStringList{"ping-range", "open"});
        ASSERT_TRUE(range->applied());
    }
};

INSTANTIATE_TEST_SUITE_P(Sockets, IcmpBothSockets, ::testing::Values("open", "closed"),
                         [](const auto& info) { return std::string(info.param) == "open" ? "Ping" : "Raw"; });

TEST_P(IcmpBothSockets, TraceThroughThreeRoutersEndsDoneAtTheTarget)
{
    REQUIRE_BED();
    TraceIcmp(TheBed()->target, list, flags);

    Rows expected = HopRows(*TheBed(), 4);
    expected.push_back({"Done", " ", ""});
    EXPECT_EQ(RowsWithoutTimes(tree), expected);
    EXPECT_TRUE(icmp::LastOpenFailure().isEmpty());
}

TEST_P(IcmpBothSockets, EchoToLoopbackComesBackWithItsData)
{
    REQUIRE_BED();
    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho("127.0.0.1", "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
    EXPECT_EQ(reply.Address(), Ipv4("127.0.0.1"));
    EXPECT_EQ(reply.bytes[12], 9);  // data size
    EXPECT_EQ(std::string(reply.bytes.begin() + 28, reply.bytes.begin() + 37), "ECHO_PING");
    // Under load one echo may wait for the scheduler; the fastest of a few may not.
    std::vector<double> times{double(reply.RoundTripTime())};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(SendIcmpEcho("127.0.0.1", "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
        times.push_back(reply.RoundTripTime());
    }
    EXPECT_LE(Minimum(times), 1.0);
}

TEST_P(IcmpBothSockets, UnreachableAndSilentTargetsGiveTheirStatus)
{
    REQUIRE_BED();
    ScopedBedSwitch unreachable({"unnamed-unreachable", "on"}, {"unnamed-unreachable", "off"});
    ScopedBedSwitch silentTarget({"target-echo", "off"}, {"target-echo", "on"});
    ASSERT_TRUE(unreachable.applied() && silentTarget.applied());

    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho(TheBed()->unnamed, "ECHO_PING", reply), int32_t(icmp::IP_DEST_HOST_UNREACHABLE));
    EXPECT_EQ(reply.Address(), Ipv4(TheBed()->hops[2].toLatin1().constData()));

    IcmpEchoReply silent;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(SendIcmpEcho(TheBed()->target, "ECHO_PING", silent), int32_t(icmp::IP_REQ_TIMED_OUT));
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_EQ(silent.RoundTripTime(), 0);  // nothing but the status is written
}

// Echo replies and time-exceeded messages that another program's pings bring
// in are not answers to our echo, even where a raw socket sees them all.
TEST_P(IcmpBothSockets, AnswersToOtherProgramsPingsAreNotOurs)
{
    REQUIRE_BED();
    ScopedBedSwitch silentTarget({"target-echo", "off"}, {"target-echo", "on"});
    ASSERT_TRUE(silentTarget.applied());
    QProcess replies, timeExceeded;
    replies.start("ping", {"-n", "-q", "-i", "0.02", "-w", "2", TheBed()->hops[0]});
    timeExceeded.start("ping", {"-n", "-q", "-i", "0.02", "-w", "2", "-t", "1", TheBed()->target});
    ASSERT_TRUE(replies.waitForStarted() && timeExceeded.waitForStarted());
    QThread::msleep(200);

    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho(TheBed()->target, "ECHO_PING", reply), int32_t(icmp::IP_REQ_TIMED_OUT));
    EXPECT_EQ(reply.Address(), 0u);
    for (QProcess* ping : {&replies, &timeExceeded}) {
        ping->terminate();
        ping->waitForFinished();
    }
}

// The reply area must hold the reply structure, the echoed data and 8 bytes.
TEST_P(IcmpBothSockets, AReplyAreaTooSmallIsRefusedUntouched)
{
    REQUIRE_BED();
    const icmp::HANDLE handle = icmp::IcmpCreateFile();
    ASSERT_NE(handle, 0u);
    const char data[] = "ECHO_PING";
    const uint32_t needed = icmp::kEchoReplyHeaderSize + 9 + icmp::kReplyAreaSlack;
    std::vector<uint8_t> area(64, 0xEE);
    EXPECT_EQ(icmp::IcmpSendEcho(handle, Ipv4("127.0.0.1"), data, 9, nullptr, area.data(), needed - 1, 500), 0u);
    EXPECT_EQ(area, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(icmp::IcmpSendEcho(handle, Ipv4("127.0.0.1"), data, 9, nullptr, area.data(), needed, 500), 1u);
    EXPECT_TRUE(std::all_of(area.begin() + needed, area.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(icmp::IcmpCloseHandle(handle));
}

TEST_F(IcmpOnTheBed, ASilentRouterEndsTheTraceUnreachableAfterFourProbes)
{
    REQUIRE_BED();
    ScopedBedSwitch silent({"silent", "r2", "on"}, {"silent", "r2", "off"});
    ASSERT_TRUE(silent.applied());
    QElapsedTimer clock;
    clock.start();
    TraceIcmp(TheBed()->target, list, flags);

    Rows expected = HopRows(*TheBed(), 1);
    expected.push_back({"Host Unreachable!", " ", ""});
    EXPECT_EQ(RowsWithoutTimes(tree), expected);
    EXPECT_GE(clock.elapsed(), 4 * 2400);
}

// r2 and then r3 each miss three probes before they answer: six misses in
// all, but never four in a row, so the trace reaches the target.
TEST_F(IcmpOnTheBed, UnansweredProbesRetryTheTtlAndAnAnswerResetsTheCount)
{
    REQUIRE_BED();
    ScopedBedSwitch silentR2({"silent", "r2", "on"}, {"silent", "r2", "off"});
    ScopedBedSwitch silentR3({"silent", "r3", "on"}, {"silent", "r3", "off"});
    ASSERT_TRUE(silentR2.applied() && silentR3.applied());

    // Probes of a silent TTL end 2.4 s apart, and timers run in the pump after
    // each; 6 s after a row falls between the second and third miss.
    QObject::connect(tree.model(), &QAbstractItemModel::rowsInserted, &tree, [this](const QModelIndex&, int row) {
        const char* router = row == 0 ? "r2" : row == 1 ? "r3" : nullptr;
        if (router) QTimer::singleShot(6000, &tree, [router] { BedSwitch({"silent", router, "off"}); });
    });
    QElapsedTimer clock;
    clock.start();
    TraceIcmp(TheBed()->target, list, flags);

    Rows expected = HopRows(*TheBed(), 4);
    expected.push_back({"Done", " ", ""});
    EXPECT_EQ(RowsWithoutTimes(tree), expected);
    EXPECT_GE(clock.elapsed(), 6 * 2400);
}

TEST_F(IcmpOnTheBed, AbortDuringAProbeEndsAfterThatProbesRow)
{
    REQUIRE_BED();
    ScopedBedSwitch delay({"delay", "r1", "300"}, {"delay", "r1", "0"});
    ASSERT_TRUE(delay.applied());
    // Fires in the first pump, after the first probe has been answered.
    QTimer::singleShot(100, &tree, [this] { flags.abortRequested = true; });
    TraceIcmp(TheBed()->target, list, flags);

    Rows expected = HopRows(*TheBed(), 1);
    expected.push_back({"Aborted!", " ", ""});
    EXPECT_EQ(RowsWithoutTimes(tree), expected);
    EXPECT_GE(RowMilliseconds(tree, 0), 299);
}

// Hops at about 20, 300 and 550 ms show all three row colours, each well
// inside its band (the delay line may add 30 ms to any one probe), and the
// times that SendIcmpEcho measures agree with ping's on the same hops.
TEST_F(IcmpOnTheBed, DelayedHopsAgreeWithPingAndShowEveryColour)
{
    REQUIRE_BED();
    ScopedBedSwitch r1({"delay", "r1", "20"}, {"delay", "r1", "0"});
    ScopedBedSwitch r2({"delay", "r2", "280"}, {"delay", "r2", "0"});
    ScopedBedSwitch r3({"delay", "r3", "250"}, {"delay", "r3", "0"});
    ASSERT_TRUE(r1.applied() && r2.applied() && r3.applied());

    TraceIcmp(TheBed()->target, list, flags);
    ASSERT_EQ(tree.topLevelItemCount(), 5);
    const int delays[] = {20, 300, 550};
    const int bandTops[] = {200, 400, 2400};
    const QColor colours[] = {{0, 160, 0}, {0, 0, 180}, {180, 0, 0}};
    for (int hop = 1; hop <= 3; ++hop) {
        SCOPED_TRACE(hop);
        EXPECT_EQ(tree.topLevelItem(hop - 1)->foreground(3).color(), colours[hop - 1]);
        EXPECT_GE(RowMilliseconds(tree, hop - 1), delays[hop - 1]);
        EXPECT_LE(RowMilliseconds(tree, hop - 1), bandTops[hop - 1]);
    }

    for (int hop = 1; hop <= 2; ++hop) {  // within the 500 ms of SendIcmpEcho
        SCOPED_TRACE(hop);
        const QString address = TheBed()->hops[size_t(hop - 1)];
        std::vector<double> ours, ping;
        for (int i = 0; i < 12; ++i) {  // taking turns, so both see the same load
            IcmpEchoReply reply;
            EXPECT_EQ(SendIcmpEcho(address, "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
            ours.push_back(reply.RoundTripTime());
            const std::vector<double> one = PingTimes(address, 1);
            ping.insert(ping.end(), one.begin(), one.end());
        }
        ASSERT_FALSE(ping.empty());
        ExpectWholeMillisecondsAgree(Minimum(ours), Minimum(ping));
    }
}

// These run as uid 65534 in a second process (see OrdinaryUser below).
TEST_F(IcmpOnTheBed, AsOrdinaryUserTraceWithPingSockets)
{
    if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from OrdinaryUser.*";
    REQUIRE_BED();
    ASSERT_EQ(getuid(), 65534u);
    TraceIcmp(TheBed()->target, list, flags);
    Rows expected = HopRows(*TheBed(), 4);
    expected.push_back({"Done", " ", ""});
    EXPECT_EQ(RowsWithoutTimes(tree), expected);
}

TEST_F(IcmpOnTheBed, AsOrdinaryUserWithoutRightsSeeHowToGrantThem)
{
    if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from OrdinaryUser.*";
    REQUIRE_BED();
    ASSERT_EQ(getuid(), 65534u);
    EXPECT_EQ(icmp::IcmpCreateFile(), 0u);
    EXPECT_TRUE(icmp::LastOpenFailure().contains("ping_group_range"));
    EXPECT_TRUE(icmp::LastOpenFailure().contains("install the hopscan package"));
    EXPECT_FALSE(icmp::LastOpenFailure().contains("setcap"));  // never a right on the window itself
    TraceIcmp(TheBed()->target, list, flags);
    EXPECT_EQ(RowsWithoutTimes(tree), (Rows{{"ERROR!", " ", ""}}));
}

TEST(OrdinaryUser, TracesWhenThePingRangeIsOpen)
{
    REQUIRE_BED();
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("IcmpOnTheBed.AsOrdinaryUserTraceWithPingSockets", log), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
}

TEST(OrdinaryUser, IsToldHowToGrantTheRightWhenTheRangeIsClosed)
{
    REQUIRE_BED();
    ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ASSERT_TRUE(closed.applied());
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("IcmpOnTheBed.AsOrdinaryUserWithoutRightsSeeHowToGrantThem", log), 0)
        << log.toStdString();
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
}

}  // namespace
