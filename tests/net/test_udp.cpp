// UDP ping and trace on the namespace bed, as root and again
// as an ordinary user (each test runs itself once more as uid 65534 while the
// root run holds the bed's switches).

#include "bed_support.h"
#include "platform/gui/list_view.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"

#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

class UdpOnBed : public ::testing::Test {
protected:
    const Bed* bed = nullptr;
    ProbeFlags flags;
    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};

    void SetUp() override
    {
        REQUIRE_BED();
        bed = TheBed();
        tree.setHeaderLabels({"Hop", "IP", "Host", "Time"});
    }

    // Runs this test again as the ordinary user, while the root run still holds
    // the bed's switches.
    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    // Holds a change of the bed for the rest of the test, the ordinary user's run included.
    void Hold(const std::function<bool()>& apply, const std::function<void()>& restore)
    {
        if (RunningAsOrdinaryUser()) return;
        const bool applied = apply();
        holds_.push_back(std::shared_ptr<void>(nullptr, [restore](void*) { restore(); }));
        ASSERT_TRUE(applied);
    }

    void Switch(const QStringList& apply, const QStringList& restore)
    {
        Hold([apply] { return BedSwitch(apply); }, [restore] { BedSwitch(restore); });
    }

    // Each row as "hop address", a message row as its message.
    QStringList TraceRows(const QString& host)
    {
        tree.clear();
        Trace(host, list, flags);
        QStringList rows;
        for (int i = 0; i < tree.topLevelItemCount(); ++i) {
            const ListItem* row = tree.topLevelItem(i);
            rows << (row->text(0) + ' ' + row->text(1)).trimmed();
        }
        return rows;
    }

    QString Hop(int n) const { return QStringLiteral("%1 %2").arg(n).arg(bed->hops[size_t(n - 1)]); }

private:
    std::vector<std::shared_ptr<void>> holds_;
};

// A ping running beside the probe: its echo replies reach the client while the
// probe waits.
class BackgroundPing {
public:
    explicit BackgroundPing(const QString& address)
    {
        ping_.start("ping", {"-n", "-q", "-i", "0.05", "-w", "5", address});
        ping_.waitForStarted();
        QThread::msleep(150);  // replies are flowing
    }
    ~BackgroundPing()
    {
        ping_.kill();
        ping_.waitForFinished();
    }

private:
    QProcess ping_;
};

TEST_F(UdpOnBed, PingTargetGivesItsRoundTrip)
{
    const float time = PingUDP(bed->targetName, flags);
    EXPECT_GE(time, 0.0f);
    EXPECT_LT(time, 300.0f);
    EXPECT_EQ(LastProbeFailure(), "");
    EXPECT_FALSE(flags.probeRunning);
}

TEST_F(UdpOnBed, PingMeasuresADelayedPath)
{
    Switch({"delay", "r2", "40"}, {"delay", "r2", "0"});
    const float time = PingUDP(bed->target, flags);
    EXPECT_GE(time, 40.0f);
    EXPECT_LT(time, 300.0f);
}

TEST_F(UdpOnBed, SilentTargetGivesNoResponseTimeDespiteOtherIcmp)
{
    Switch({"target-udp", "off"}, {"target-udp", "on"});
    BackgroundPing ping(bed->target);
    EXPECT_EQ(PingUDP(bed->target, flags), NoResponseTime);
}

TEST_F(UdpOnBed, TraceThroughThreeRoutersEndsWithDone)
{
    EXPECT_EQ(TraceRows(bed->targetName), (QStringList{Hop(1), Hop(2), Hop(3), Hop(4), "Done"}));
}

TEST_F(UdpOnBed, SilentRouterEndsRightAfterTheLastAnsweringHop)
{
    Switch({"silent", "r2", "on"}, {"silent", "r2", "off"});
    EXPECT_EQ(TraceRows(bed->target), (QStringList{Hop(1), "Host Unreachable!"}));
}

TEST_F(UdpOnBed, SilentFirstHopShowsNoAddress)
{
    Switch({"silent", "r1", "on"}, {"silent", "r1", "off"});
    EXPECT_EQ(TraceRows(bed->target), (QStringList{"1 0.0.0.0", Hop(2), Hop(3), Hop(4), "Done"}));
}

TEST_F(UdpOnBed, SilentTargetBesideAPingEndsAsUnreachable)
{
    Switch({"target-udp", "off"}, {"target-udp", "on"});
    BackgroundPing ping(bed->target);
    EXPECT_EQ(TraceRows(bed->target), (QStringList{Hop(1), Hop(2), Hop(3), "Host Unreachable!"}));
}

// r2 takes two from the time-to-live, so it answers the probes of hops 2 and 3.
TEST_F(UdpOnBed, TwoHopsAnsweringFromOneAddressEndTheTrace)
{
    auto ttlRule = [](const char* action) {
        return QProcess::execute("ip", {"netns", "exec", qEnvironmentVariable("HOPSCAN_BED_R2_NS"), "iptables",
                                        "-t", "mangle", action, "PREROUTING", "-i", "lan0", "-j", "TTL",
                                        "--ttl-dec", "1"}) == 0;
    };
    Hold([&] { return ttlRule("-A"); }, [=] { ttlRule("-D"); });
    EXPECT_EQ(TraceRows(bed->target), (QStringList{Hop(1), Hop(2), "Host Unreachable!"}));
}

TEST_F(UdpOnBed, HopsMatchTraceroute)
{
    QProcess traceroute;
    traceroute.start("traceroute", {"-n", "-q", "1", bed->target});
    ASSERT_TRUE(traceroute.waitForFinished(30000));
    QStringList expected;
    const QRegularExpression hopLine(R"(^\s*(\d+)\s+(\d+\.\d+\.\d+\.\d+)\s)");
    for (const QString& line : QString::fromLocal8Bit(traceroute.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch match = hopLine.match(line);
        if (match.hasMatch()) expected << match.captured(1) + ' ' + match.captured(2);
    }
    ASSERT_EQ(expected.size(), 4) << "traceroute saw another route";
    expected << "Done";
    EXPECT_EQ(TraceRows(bed->target), expected);
}

// r3 holds the probes 470 ms, longer than the 300 ms wait: its answers all
// come late, so hop 3 counts as silent and ends the trace; no row shows a
// time made of other probes' answers, and the nearer, undelayed hops keep
// their times (a late 470 ms answer taken for one of their probes would lift
// its row's mean past 150 ms).
TEST_F(UdpOnBed, HopBeyondTheWaitShowsNoTimeThatNoHopHas)
{
    Switch({"delay", "r3", "470"}, {"delay", "r3", "0"});
    EXPECT_EQ(TraceRows(bed->target), (QStringList{Hop(1), Hop(2), "Host Unreachable!"}));

    const std::map<int, std::vector<double>> reference = TracerouteTimes(bed->target, IpFamily::V4, 3);
    ASSERT_TRUE(reference.count(1) && reference.count(2)) << "traceroute saw another route";
    EXPECT_GE(reference.count(3) ? Minimum(reference.at(3)) : 470.0, 470.0);
    for (int hop : {1, 2}) {
        SCOPED_TRACE(hop);
        const QString timeText = tree.topLevelItem(hop - 1)->text(3);
        ASSERT_TRUE(timeText.endsWith("ms"));
        EXPECT_LT(timeText.chopped(2).toDouble(), 100.0);
        EXPECT_LT(Minimum(reference.at(hop)), 100.0);
    }
}

}  // namespace
