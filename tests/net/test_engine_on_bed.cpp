// The trace engine and Ping over the real probe networks on the bed, where
// the way a trace ends or a ping comes back depends on real routers: a silent
// target beside other programs' pings, a router that reports the target
// unreachable, answers that come after their probe's wait, the round trips of
// single probes against traceroute and ping, and a user without any way to
// send echoes. Each test runs again as uid 65534 while the root run holds the
// bed's switches (ping range open).

#include "bed_support.h"

#include "tracing/icmp_network.h"
#include "tracing/ping_once.h"
#include "tracing/socket_network.h"
#include "tracing/trace_engine.h"

#include <QProcess>
#include <QThread>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

using tracing::Protocol;

struct ProtocolCase {
    const char* name;
    Protocol protocol;
};
const ProtocolCase kProtocols[] = {{"UDP", Protocol::Udp}, {"ICMP", Protocol::Icmp}};

// "hop address" per answered hop, "hop *" per silent one, then the closing message.
class RowTexts final : public tracing::TraceSink {
public:
    QStringList rows;
    std::map<int, double> roundTripMs;  // of the answered hops

    void HopSettled(const tracing::HopResult& hop) override
    {
        rows << QStringLiteral("%1 %2").arg(hop.hop).arg(hop.answered ? hop.address : QStringLiteral("*"));
        if (hop.answered) roundTripMs[hop.hop] = hop.roundTripMs;
    }
    void TraceEnded(const QString& closingMessage, const QString&) override { rows << closingMessage; }
};

std::unique_ptr<tracing::ProbeNetwork> Open(Protocol protocol, const QString& target)
{
    QString failure;
    auto network = tracing::OpenProbeNetwork(protocol, target, failure);
    EXPECT_TRUE(network) << target.toStdString() << ": " << failure.toStdString();
    return network;
}

RowTexts TraceTo(Protocol protocol, const QString& target)
{
    RowTexts sink;
    if (const auto network = Open(protocol, target)) {
        const std::atomic<bool> abort{false};
        tracing::RunTrace(*network, {protocol, target, 30, 16}, sink, abort);
    }
    return sink;
}

// One ping as the window and the command line send it.
tracing::PingResult PingTo(Protocol protocol, const QString& target)
{
    const std::atomic<bool> abort{false};
    const auto network = Open(protocol, target);
    if (!network) return {};
    if (protocol == Protocol::Udp)
        return tracing::PingOnce(*network, tracing::kUdpPingTtl, tracing::kUdpPingWaitMs, abort);
    return tracing::PingOnce(*network, tracing::kEchoPingTtl, tracing::kEchoPingWaitMs, abort);
}

// The first `answering` hops as they answer, then silent rows through hop `lastSilent`.
QStringList RowsThenSilent(const Family& family, int answering, int lastSilent)
{
    QStringList rows;
    for (int hop = 1; hop <= answering; ++hop) rows << QStringLiteral("%1 %2").arg(hop).arg(HopOf(family, hop));
    for (int hop = answering + 1; hop <= lastSilent; ++hop) rows << QStringLiteral("%1 *").arg(hop);
    return rows;
}

// `ping ARGUMENTS...` beside the test: answers that are not ours reach the client meanwhile.
class BackgroundPing {
public:
    explicit BackgroundPing(const QStringList& arguments)
    {
        ping_.start(QStringLiteral("ping"), QStringList{"-n", "-q", "-i", "0.05", "-w", "15"} + arguments);
        ping_.waitForStarted();
    }
    ~BackgroundPing()
    {
        ping_.kill();
        ping_.waitForFinished();
    }

private:
    QProcess ping_;
};

// Echo replies from r1 and time-exceeded messages from r1, in both families.
struct OtherProgramsPings {
    BackgroundPing replies{{TheBed()->hops[0]}};
    BackgroundPing exceeded{{"-t", "1", TheBed()->target}};
    BackgroundPing replies6{{"-6", TheBed()->hops6[0]}};
    BackgroundPing exceeded6{{"-6", "-t", "1", TheBed()->target6}};
    OtherProgramsPings() { QThread::msleep(200); }  // answers are flowing
};

using EngineOnBed = SwitchingBedTest;

// The target answers nothing while other programs' pings bring in echo
// replies and time-exceeded messages: none of them is taken for ours, so
// the trace ends "Host Unreachable!" after five silent hops, and a ping goes
// unanswered.
TEST_F(EngineOnBed, SilentTargetBesideOtherPingsEndsUnreachableAndGoesUnanswered)
{
    Switch({"target-udp", "off"}, {"target-udp", "on"});
    Switch({"target-echo", "off"}, {"target-echo", "on"});
    const OtherProgramsPings others;
    for (const Family& family : kFamilies) {
        for (const ProtocolCase& protocol : kProtocols) {
            SCOPED_TRACE(std::string(family.name) + " " + protocol.name);
            EXPECT_EQ(TraceTo(protocol.protocol, TargetOf(family)).rows,
                      RowsThenSilent(family, 3, 8) << "Host Unreachable!");
            const tracing::PingResult ping = PingTo(protocol.protocol, TargetOf(family));
            EXPECT_FALSE(ping.answered) << ping.address.toStdString();
            EXPECT_TRUE(ping.failure.isEmpty()) << ping.failure.toStdString();
        }
    }
}

// r3 answers the probes for the unnamed address with host unreachable: the
// trace ends at r3's row for that hop, and a ping gets r3's answer.
TEST_F(EngineOnBed, ARouterReportingTheTargetUnreachableEndsTheTraceAtItsRow)
{
    Switch({"unnamed-unreachable", "on"}, {"unnamed-unreachable", "off"});
    const Family ipv4 = kFamilies[0];
    for (const ProtocolCase& protocol : kProtocols) {
        SCOPED_TRACE(protocol.name);
        EXPECT_EQ(TraceTo(protocol.protocol, TheBed()->unnamed).rows,
                  RowsThenSilent(ipv4, 3, 3) << "4 " + HopOf(ipv4, 3) << "Host Unreachable!");
        const tracing::PingResult ping = PingTo(protocol.protocol, TheBed()->unnamed);
        EXPECT_TRUE(ping.answered);
        EXPECT_EQ(ping.kind, tracing::AnswerKind::Unreachable);
        EXPECT_EQ(ping.address, HopOf(ipv4, 3));
    }
}

// r3 holds the probes 470 ms, longer than a UDP probe's 300 ms wait: its
// answers all come late and belong to probes already forgotten, so hop 3 and
// all behind it are silent, and the nearer, undelayed hops keep their times
// (a late 470 ms answer taken for one of their probes would lift a row's mean
// past 150 ms).
TEST_F(EngineOnBed, AnswersAfterTheWaitGiveNoHopATimeThatIsNotItsOwn)
{
    Switch({"delay", "r3", "470"}, {"delay", "r3", "0"});
    const Family ipv4 = kFamilies[0];
    const RowTexts trace = TraceTo(Protocol::Udp, TheBed()->target);
    EXPECT_EQ(trace.rows, RowsThenSilent(ipv4, 2, 7) << "Host Unreachable!");

    const std::map<int, std::vector<double>> reference = TracerouteTimes(TheBed()->target, IpFamily::V4, 3);
    ASSERT_TRUE(reference.count(1) && reference.count(2)) << "traceroute saw another route";
    EXPECT_GE(reference.count(3) ? Minimum(reference.at(3)) : 470.0, 470.0);
    for (int hop : {1, 2}) {
        SCOPED_TRACE(hop);
        ASSERT_TRUE(trace.roundTripMs.count(hop));
        EXPECT_LT(trace.roundTripMs.at(hop), 100.0);
        EXPECT_LT(Minimum(reference.at(hop)), 100.0);
    }
}

// The round trip of one UDP probe with this TTL, waiting for its own answer
// as long as a trace's probe may; nothing when none came.
std::optional<double> UdpProbeTime(tracing::ProbeNetwork& network, int ttl)
{
    const tracing::Sent sent = network.Send(ttl);
    if (sent.probe == -1) return std::nullopt;
    std::optional<double> time;
    const double endMs = network.NowMs() + tracing::kUdpWaitMs;
    while (!time && network.NowMs() < endMs)
        for (const tracing::Answer& answer : network.Wait(tracing::kWaitSliceMs))
            if (answer.probe == sent.probe) time = answer.roundTripMs;
    network.Forget(sent.probe);
    return time;
}

// r1 and r2 hold packets 20 and 30 ms. Single UDP probes, one at a time, take
// turns with `traceroute -N 1`, and single echoes (as Ping sends them) with
// `ping -c 1`; their smallest round trips agree, in both families. An echo's
// time is shown in whole milliseconds.
TEST_F(EngineOnBed, SingleProbesAgreeWithTracerouteAndPing)
{
    Switch({"delay", "r1", "20"}, {"delay", "r1", "0"});
    Switch({"delay", "r2", "30"}, {"delay", "r2", "0"});
    const double delays[] = {20, 50, 50, 50};
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const auto udp = Open(Protocol::Udp, TargetOf(family));
        ASSERT_TRUE(udp);
        std::map<int, std::vector<double>> ours, theirs;
        for (int round = 0; round < 3; ++round) {
            for (int hop = 1; hop <= 4; ++hop)
                for (int probe = 0; probe < 3; ++probe)
                    if (const std::optional<double> time = UdpProbeTime(*udp, hop)) ours[hop].push_back(*time);
            const auto traced = TracerouteTimes(TargetOf(family), family.ipv6 ? IpFamily::V6 : IpFamily::V4, 3);
            for (const auto& [hop, times] : traced) theirs[hop].insert(theirs[hop].end(), times.begin(), times.end());
        }
        for (int hop = 1; hop <= 4; ++hop) {
            SCOPED_TRACE(hop);
            ASSERT_FALSE(ours[hop].empty());
            ASSERT_FALSE(theirs[hop].empty()) << "traceroute saw another route";
            EXPECT_GE(Minimum(ours[hop]), delays[hop - 1]);
            EXPECT_NEAR(Minimum(ours[hop]), Minimum(theirs[hop]), 1.0);
        }

        for (int hop : {1, 4}) {
            SCOPED_TRACE(hop);
            const QString address = HopOf(family, hop);
            std::vector<double> echoes, pings;
            for (int i = 0; i < 12; ++i) {  // taking turns, so both see the same load
                const tracing::PingResult echo = PingTo(Protocol::Icmp, address);
                if (echo.answered) echoes.push_back(echo.roundTripMs);
                const std::vector<double> one = PingTimes(address, 1);
                pings.insert(pings.end(), one.begin(), one.end());
            }
            ASSERT_FALSE(echoes.empty());
            ASSERT_FALSE(pings.empty());
            EXPECT_GE(Minimum(echoes), delays[hop - 1]);
            ExpectWholeMillisecondsAgree(std::floor(Minimum(echoes)), Minimum(pings));
        }
    }
}

// The uid 65534 side of the test below: no ping socket, no helper, no raw socket.
TEST(NoWayToSendEchoes, AsOrdinaryUserIsToldHowToGrantIt)
{
    if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from NoWayToSendEchoes.TheUser*";
    REQUIRE_BED();
    ASSERT_EQ(getuid(), 65534u);
    QString failure;
    EXPECT_EQ(tracing::OpenProbeNetwork(Protocol::Icmp, TheBed()->target, failure), nullptr);
    EXPECT_TRUE(failure.contains("ping_group_range")) << failure.toStdString();
    EXPECT_TRUE(failure.contains("install the hopscan package")) << failure.toStdString();
    EXPECT_FALSE(failure.contains("setcap")) << "never a right on the program itself";
}

TEST(NoWayToSendEchoes, TheUserIsToldHowToGrantItWhenThePingRangeIsClosed)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "starts the uid 65534 run";
    ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ASSERT_TRUE(closed.applied());
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("NoWayToSendEchoes.AsOrdinaryUser*", log), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
}

// Root with the ping range closed sends echoes through a raw socket, which
// sees every ICMP message on the client: other programs' echo replies and
// time-exceeded messages must not answer a ping to a silent target.
TEST(RawSocketOnBed, OtherProgramsAnswersAreNotOurs)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "a raw socket needs root";
    ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ScopedBedSwitch silentTarget({"target-echo", "off"}, {"target-echo", "on"});
    ASSERT_TRUE(closed.applied() && silentTarget.applied());
    const OtherProgramsPings others;
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::string failure;
        const auto network = tracing::OpenIcmpNetwork(QString(TargetOf(family)).toStdString(), failure);
        ASSERT_TRUE(network) << failure;
        ASSERT_EQ(network->path(), tracing::IcmpPath::RawSocket);
        const std::atomic<bool> abort{false};
        const tracing::PingResult ping =
            tracing::PingOnce(*network, tracing::kEchoPingTtl, tracing::kEchoPingWaitMs, abort);
        EXPECT_FALSE(ping.answered) << ping.address.toStdString();
    }
}

}  // namespace
