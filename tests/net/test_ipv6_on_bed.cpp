// IPv6 probes on the namespace bed: UDP and ICMPv6 traces and pings through
// real routers, a silent router, and agreement with traceroute -6 and ping -6.
// Every test runs once more as uid 65534 (ping range open) while the root run
// holds the bed's switches.

#include "bed_support.h"

#include "platform/net/icmp.h"
#include "platform/gui/list_view.h"
#include "probes/icmp_echo.h"
#include "probes/icmp_trace.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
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

// The round trip of one UDP probe with hop limit `hop`, from a socket of its own
// as the trace sends it, in ms; nothing when no answer came.
std::optional<double> UdpProbeTime(const QString& target, int hop)
{
    ProbeSocketPair pair;
    if (!OpenProbeSocketPair(pair, hop, winsock::kAfInet6)) return std::nullopt;
    winsock::sockaddr_in6 source{};
    const ProbeOutcome outcome = SendProbe(pair, *ProbeDestination6(target), QByteArray(32, ' '), source);
    CloseProbeSocketPair(pair);
    if (!outcome.answered) return std::nullopt;
    return outcome.elapsedSeconds * 1000;
}

TEST_F(Ipv6OnBed, TimesAgreeWithTracerouteAndPing)
{
    Switch({"delay", "r1", "20"}, {"delay", "r1", "0"});
    Switch({"delay", "r2", "30"}, {"delay", "r2", "0"});
    const double delays[] = {20, 50, 50, 50};

    Trace(bed->target6, list, flags);
    ASSERT_EQ(Rows(), HopRows(4) << "Done");
    for (int hop = 1; hop <= 4; ++hop) EXPECT_GE(RowMilliseconds(hop - 1), delays[hop - 1]) << "hop " << hop;

    // Our single probes and traceroute's take turns, and their smallest round
    // trips are compared.
    std::map<int, std::vector<double>> ours, theirs;
    for (int round = 0; round < 3; ++round) {
        for (int hop = 1; hop <= 4; ++hop)
            for (int probe = 0; probe < 3; ++probe)
                if (const std::optional<double> time = UdpProbeTime(bed->target6, hop)) ours[hop].push_back(*time);
        for (const auto& [hop, times] : TracerouteTimes(bed->target6, IpFamily::V6, 3))
            theirs[hop].insert(theirs[hop].end(), times.begin(), times.end());
    }
    for (int hop = 1; hop <= 4; ++hop) {
        SCOPED_TRACE(hop);
        ASSERT_FALSE(ours[hop].empty());
        ASSERT_FALSE(theirs[hop].empty()) << "traceroute saw another route";
        EXPECT_GE(Minimum(ours[hop]), delays[hop - 1]);
        EXPECT_NEAR(Minimum(ours[hop]), Minimum(theirs[hop]), 1.0);
    }

    std::vector<double> echoes, pings;
    for (int i = 0; i < 12; ++i) {
        IcmpEchoReply reply;
        ASSERT_EQ(SendIcmpEcho(bed->target6, "ECHO_PING", reply), int32_t(icmp::IP_SUCCESS));
        echoes.push_back(reply.RoundTripTime());
        const std::vector<double> one = PingTimes(bed->target6, 1);
        pings.insert(pings.end(), one.begin(), one.end());
    }
    ASSERT_FALSE(pings.empty());
    EXPECT_GE(Minimum(echoes), 50.0);
    ExpectWholeMillisecondsAgree(Minimum(echoes), Minimum(pings));
}

}  // namespace
