// IPv6 probes on the namespace bed: UDP and ICMPv6 traces and pings through
// real routers, a silent router, and agreement with traceroute -6 and ping -6.
// Every test runs once more as uid 65534 (ping range open) while the root run
// holds the bed's switches.

#include "bed_support.h"

#include "platform/icmp.h"
#include "platform/list_view.h"
#include "probes/icmp_echo.h"
#include "probes/icmp_trace.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/host_cache.h"
#include "results/results_list.h"
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

class Ipv6OnBed : public ::testing::Test {
protected:
    const Bed* bed = nullptr;
    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};
    ProbeFlags flags;
    MessageBoxRecorder boxes;
    std::vector<std::unique_ptr<ScopedBedSwitch>> switches;

    void SetUp() override
    {
        REQUIRE_BED();
        bed = TheBed();
        tree.setHeaderLabels({"Hop", "IP", "Host", "Time"});
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    // A change of the bed for the rest of the test; the ordinary user's run finds it made.
    void Switch(const QStringList& apply, const QStringList& restore)
    {
        if (RunningAsOrdinaryUser()) return;
        switches.push_back(std::make_unique<ScopedBedSwitch>(apply, restore));
        ASSERT_TRUE(switches.back()->applied());
    }

    // "hop address" per row, a message row as its message.
    QStringList Rows() const
    {
        QStringList rows;
        for (int i = 0; i < tree.topLevelItemCount(); ++i)
            rows << (tree.topLevelItem(i)->text(0) + ' ' + tree.topLevelItem(i)->text(1)).trimmed();
        return rows;
    }

    QStringList HopRows(int through) const
    {
        QStringList rows;
        for (int hop = 1; hop <= through; ++hop) rows << QStringLiteral("%1 %2").arg(hop).arg(bed->hops6[size_t(hop - 1)]);
        return rows;
    }

    double RowMilliseconds(int row) const { return tree.topLevelItem(row)->text(3).chopped(2).toDouble(); }
};

TEST_F(Ipv6OnBed, UdpPingAndTraceReachTheIpv6OnlyName)
{
    const float time = PingUDP(bed->target6Name, flags);
    EXPECT_GE(time, 0.0f);
    EXPECT_LT(time, 300.0f);
    EXPECT_EQ(LastProbeFailure(), "");

    Trace(bed->target6Name, list, flags);
    EXPECT_EQ(Rows(), HopRows(4) << "Done");
    EXPECT_EQ(tree.topLevelItem(0)->text(2), bed->hopNames[0]);  // reverse lookups over IPv6
    EXPECT_EQ(tree.topLevelItem(3)->text(2), bed->target6Name);
    EXPECT_EQ(cache.count(), 0);  // and their names stay out of cache.dat's records
}

TEST_F(Ipv6OnBed, IcmpEchoAndTraceReachTheTarget)
{
    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho(bed->target6, "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
    EXPECT_LE(reply.RoundTripTime(), 100);
    TraceIcmp(bed->target6, list, flags);
    EXPECT_EQ(Rows(), HopRows(4) << "Done");
    EXPECT_TRUE(icmp::LastOpenFailure().isEmpty());
}

// Root with the ping range closed has no ICMPv6 ping socket: the raw socket
// must match its own answers among everything it sees.
TEST_F(Ipv6OnBed, IcmpTraceThroughARawSocket)
{
    if (RunningAsOrdinaryUser()) return;  // an ordinary user has no raw socket
    Switch({"ping-range", "closed"}, {"ping-range", "open"});
    QProcess otherPing;  // another program's echoes and time-exceeded answers arrive meanwhile
    otherPing.start("ping", {"-6", "-n", "-q", "-i", "0.05", "-w", "3", "-t", "2", bed->target6});
    TraceIcmp(bed->target6, list, flags);
    EXPECT_EQ(Rows(), HopRows(4) << "Done");
    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho(bed->hops6[1], "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
    otherPing.kill();
    otherPing.waitForFinished();
}

TEST_F(Ipv6OnBed, SilentTargetGivesNoResponse)
{
    Switch({"target-udp", "off"}, {"target-udp", "on"});
    Switch({"target-echo", "off"}, {"target-echo", "on"});
    EXPECT_EQ(PingUDP(bed->target6, flags), NoResponseTime);
    IcmpEchoReply reply;
    EXPECT_EQ(SendIcmpEcho(bed->target6, "ECHO_PING", reply), int32_t(icmp::IP_REQ_TIMED_OUT));
}

TEST_F(Ipv6OnBed, SilentRouterEndsBothTracesUnreachable)
{
    Switch({"silent", "r2", "on"}, {"silent", "r2", "off"});
    Trace(bed->target6, list, flags);
    EXPECT_EQ(Rows(), HopRows(1) << "Host Unreachable!");
    tree.clear();
    TraceIcmp(bed->target6, list, flags);
    EXPECT_EQ(Rows(), HopRows(1) << "Host Unreachable!");
}

std::optional<double> PingTime(const QString& address)
{
    QProcess ping;
    ping.start("ping", {"-6", "-n", "-c", "1", address});
    ping.waitForFinished(10000);
    const auto match = QRegularExpression("time=([0-9.]+) ms").match(QString::fromLocal8Bit(ping.readAllStandardOutput()));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toDouble();
}

TEST_F(Ipv6OnBed, TimesAgreeWithTracerouteAndPing)
{
    Switch({"delay", "r1", "20"}, {"delay", "r1", "0"});
    Switch({"delay", "r2", "30"}, {"delay", "r2", "0"});

    // Our traces and traceroute's take turns; the delay line jitters a little
    // under load, so the medians of three runs are compared.
    std::map<int, std::vector<double>> ours, theirs;
    for (int run = 0; run < 3; ++run) {
        tree.clear();
        Trace(bed->target6, list, flags);
        ASSERT_EQ(Rows(), HopRows(4) << "Done");
        const std::map<int, double> reference = TracerouteMeans(bed->target6, IpFamily::V6);
        for (int hop = 1; hop <= 4; ++hop) {
            ASSERT_TRUE(reference.count(hop)) << "traceroute saw another route";
            ours[hop].push_back(RowMilliseconds(hop - 1));
            theirs[hop].push_back(reference.at(hop));
        }
    }
    for (int hop = 1; hop <= 4; ++hop) {
        SCOPED_TRACE(hop);
        EXPECT_GE(Median(ours[hop]), hop == 1 ? 20.0 : 50.0);
        EXPECT_NEAR(Median(ours[hop]), Median(theirs[hop]), 1.0);
    }

    // Echoes and pings take turns; the delay line jitters a little, so medians.
    std::vector<double> echoes, pings;
    for (int i = 0; i < 7; ++i) {
        IcmpEchoReply reply;
        ASSERT_EQ(SendIcmpEcho(bed->target6, "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
        echoes.push_back(reply.RoundTripTime());
        const std::optional<double> one = PingTime(bed->target6);
        ASSERT_TRUE(one);
        pings.push_back(*one);
    }
    EXPECT_GE(Median(echoes), 50.0);
    EXPECT_NEAR(Median(echoes), Median(pings), 1.0);  // whole milliseconds against ping's fractions
}

}  // namespace
