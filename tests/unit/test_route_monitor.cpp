// Monitor runs over a simulated route, many rounds on a virtual clock: which
// hops each round probes, how the route's changes and silences are kept, and
// the names and AS numbers found beside the rounds.
#include "monitor/route_monitor.h"
#include "resolution/host_cache.h"
#include "simulated_network.h"
#include "tracing/icmp_network.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

namespace {

using monitor::MonitorOptions;
using monitor::Round;
using monitor::RouteRecord;

// A router answering from 192.0.2.n after delayMs. RouteOf passes n as the delay too, so hop n's
// best round trip is n ms.
SimulatedHop Router(int n, double delayMs = 2)
{
    return Answering(QStringLiteral("192.0.2.%1").arg(n), delayMs);
}

const QString kTargetAddress = QStringLiteral("198.51.100.7");

// Routers 1 to routers, then the target answering after 10 ms, so the target sits at hop
// routers+1. With zero routers only the target is left.
SimulatedRoute RouteOf(int routers, TargetBehaviour behaviour = TargetBehaviour::Answers)
{
    SimulatedRoute route;
    for (int n = 1; n <= routers; ++n) route.routers.push_back(Router(n, n));
    route.target = Answering(kTargetAddress, 10);
    route.behaviour = behaviour;
    return route;
}

// Keeps the record, and lets a test act after a given round (a route that changes).
class Recorder final : public monitor::MonitorSink {
public:
    // Fed by every callback, so tests read the same figures a caller of the monitor would.
    RouteRecord record{kTargetAddress};
    std::vector<int> hopsPerRound;
    // Actions keyed by round number, each run after that round is recorded; tests use them to
    // change the network between rounds.
    std::map<int, std::function<void()>> afterRound;
    std::map<QString, QString> names;
    std::map<QString, uint32_t> asns;
    int ended = 0;
    QString failure;

    void RoundFinished(const Round& round) override
    {
        // A round finishing after MonitorEnded fails the test.
        EXPECT_EQ(ended, 0);
        record.AddRound(round);
        hopsPerRound.push_back(int(round.hops.size()));
        if (const auto action = afterRound.find(round.number); action != afterRound.end()) action->second();
    }
    void NameFound(const QString& address, const QString& name) override
    {
        // emplace refuses a second entry for the same address, so any repeated report fails the
        // test.
        EXPECT_TRUE(names.emplace(address, name).second) << "once per address";
        record.SetName(address, name);
    }
    void AsnFound(const QString& address, uint32_t asn) override
    {
        EXPECT_TRUE(asns.emplace(address, asn).second) << "once per address";
        record.SetAsn(address, asn);
    }
    void MonitorEnded(const QString& why) override
    {
        ++ended;
        failure = why;
    }
};

// A run of a fixed number of rounds to the target, everything else left at its defaults.
MonitorOptions Rounds(int rounds)
{
    MonitorOptions options;
    options.target = kTargetAddress;
    options.rounds = rounds;
    return options;
}

// The TTLs of the probes that went out at each send time, in order.
std::vector<std::vector<int>> TtlsByRound(const SimulatedNetwork& network)
{
    std::vector<std::vector<int>> rounds;
    // -1 matches no send time, so the first probe always opens a group. Probes of one round share
    // an atMs, and a new atMs opens the next group.
    double at = -1;
    for (const SimulatedNetwork::SentProbe& probe : network.sent) {
        if (probe.atMs != at) rounds.emplace_back();
        at = probe.atMs;
        rounds.back().push_back(probe.ttl);
    }
    return rounds;
}

TEST(RouteMonitor, ProbesEveryHopAtOnceEachIntervalUpToTheTarget)
{
    SimulatedNetwork network(RouteOf(3));
    Recorder recorder;
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(5), recorder, abort);

    const std::vector<std::vector<int>> rounds = TtlsByRound(network);
    ASSERT_EQ(rounds.size(), 5u);
    // The first round sends 30 probes, one per TTL up to the default hop limit, because the
    // route's length is not yet known.
    EXPECT_EQ(rounds[0].size(), 30u) << "the first round looks as far as maxHops";
    // Three routers plus the target make TTLs 1 to 4 in every later round.
    for (size_t round = 1; round < rounds.size(); ++round) EXPECT_EQ(rounds[round], (std::vector<int>{1, 2, 3, 4}));
    std::vector<double> roundStarts;
    for (size_t i = 0; i < network.sent.size(); ++i)
        if (i == 0 || network.sent[i].atMs != network.sent[i - 1].atMs) roundStarts.push_back(network.sent[i].atMs);
    // On the virtual clock the first round starts at 1000 ms and each next one 1000 ms later.
    EXPECT_EQ(roundStarts, (std::vector<double>{1000, 2000, 3000, 4000, 5000})) << "one round a second";
    EXPECT_EQ(recorder.hopsPerRound, (std::vector<int>{4, 4, 4, 4, 4}));
    EXPECT_EQ(recorder.ended, 1);
    EXPECT_TRUE(recorder.failure.isEmpty());
    EXPECT_EQ(network.outstanding(), 0) << "every probe is forgotten";
    for (const monitor::HopStatistics& hop : recorder.record.Hops()) {
        EXPECT_EQ(hop.received, 5) << hop.hop;
        // Hop 4 is the target answering after 10 ms; router hops answer after their own number of
        // ms.
        EXPECT_DOUBLE_EQ(hop.roundTrips->best, hop.hop == 4 ? 10 : hop.hop);
    }
    EXPECT_TRUE(recorder.record.targetAnswered());
}

TEST(RouteMonitor, AfterAStallStartsAFullRoundAtOnce)
{
    SimulatedNetwork network(RouteOf(3));
    Recorder recorder;
    // After round 2 the virtual clock jumps 3.5 s. The monitor starts round 3 at once instead of
    // making up the missed rounds, and round 4 follows one second after it.
    recorder.afterRound[2] = [&] { network.Wait(3500); };  // the run's thread held up
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(4), recorder, abort);
    for (const monitor::HopStatistics& hop : recorder.record.Hops()) EXPECT_EQ(hop.received, 4) << hop.hop;
    std::vector<double> roundStarts;
    for (size_t i = 0; i < network.sent.size(); ++i)
        if (i == 0 || network.sent[i].atMs != network.sent[i - 1].atMs) roundStarts.push_back(network.sent[i].atMs);
    ASSERT_EQ(roundStarts.size(), 4u);
    EXPECT_DOUBLE_EQ(roundStarts[3] - roundStarts[2], 1000) << "then one a second again";
}

TEST(RouteMonitor, FollowsARouteThatGrowsAndShrinks)
{
    SimulatedNetwork network(RouteOf(3));
    Recorder recorder;
    // After round 3 a fourth router takes the target's place at hop 4 and the target moves to hop
    // 5. After round 8 the route shrinks to one router, with the target at hop 2.
    recorder.afterRound[3] = [&] { network.ChangeRoute(RouteOf(4)); };
    recorder.afterRound[8] = [&] { network.ChangeRoute(RouteOf(1)); };
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(12), recorder, abort);

    // Round 4 finds a router where the target was, round 5 looks further.
    EXPECT_EQ(recorder.hopsPerRound, (std::vector<int>{4, 4, 4, 4, 5, 5, 5, 5, 2, 2, 2, 2}));
    const RouteRecord& record = recorder.record;
    // Five hops stay in the record after the route shrinks; hops no longer reached are kept.
    EXPECT_EQ(record.hopCount(), 5);
    ASSERT_FALSE(record.changes().empty());
    EXPECT_EQ(record.changes().front().hop, 4);
    EXPECT_EQ(record.changes().front().oldAddress, kTargetAddress);
    EXPECT_EQ(record.changes().front().newAddress, QStringLiteral("192.0.2.4"));
    const std::vector<monitor::HopStatistics> hops = record.Hops();
    for (const monitor::HopStatistics& hop : hops) EXPECT_EQ(hop.lossPercent, 0) << "hop " << hop.hop;
    // Hop 5 existed only in rounds 5 to 8, so it was sent 4 probes and shows no loss for the
    // rounds it was not probed.
    EXPECT_EQ(hops[4].sent, 4) << "hop 5 was probed while the route reached it";
}

TEST(RouteMonitor, KeepsGoingThroughASilentTargetAndSilentHops)
{
    SimulatedRoute route = RouteOf(3);
    // routers[1] is hop 2, which never answers.
    route.routers[1].silent = true;
    SimulatedNetwork network(route);
    Recorder recorder;
    recorder.afterRound[4] = [&] {
        SimulatedRoute silentTarget = route;
        silentTarget.behaviour = TargetBehaviour::Silent;
        network.ChangeRoute(silentTarget);
    };
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(10), recorder, abort);

    EXPECT_EQ(recorder.hopsPerRound, std::vector<int>(10, 4)) << "the target's hop is kept while it is silent";
    const std::vector<monitor::HopStatistics> hops = recorder.record.Hops();
    ASSERT_EQ(hops.size(), 4u);
    // Hop 2 loses everything, yet hop 3 answers through it, so the loss is marked limited rather
    // than real.
    EXPECT_EQ(hops[1].lossPercent, 100);
    EXPECT_TRUE(hops[1].lossLimited) << "hop 3 answers through it";
    EXPECT_EQ(hops[2].lossPercent, 0);
    // The target answered in rounds 1 to 4 and was silent in rounds 5 to 10, so 6 of 10 probes
    // were lost (60 %). No hop lies beyond it to show that loss as limited.
    EXPECT_EQ(hops[3].lossPercent, 60);
    EXPECT_FALSE(hops[3].lossLimited);
    EXPECT_TRUE(recorder.record.targetAnswered());
}

TEST(RouteMonitor, LooksFiveHopsPastTheDeepestWhileTheTargetIsUnknown)
{
    SimulatedNetwork network(RouteOf(3, TargetBehaviour::Silent));
    Recorder recorder;
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(3), recorder, abort);
    // With the target never answering, rows reach the deepest answering hop (3) plus five more,
    // which makes 8.
    EXPECT_EQ(recorder.hopsPerRound, (std::vector<int>{8, 8, 8})) << "hops 9 to 30 are no rows";
    EXPECT_FALSE(recorder.record.targetAnswered());
}

TEST(RouteMonitor, MarksARouterThatLimitsItsAnswers)
{
    SimulatedRoute route = RouteOf(3);
    // Every third probe to hop 2 goes unanswered, counting from the first. Over 30 rounds that
    // loses 10 and leaves 20, while hops 3 and 4 lose nothing, so hop 2's loss is limited.
    for (int nth = 0; nth < 300; nth += 3) route.routers[1].unansweredProbes.insert(nth);
    SimulatedNetwork network(route);
    Recorder recorder;
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(30), recorder, abort);
    const std::vector<monitor::HopStatistics> hops = recorder.record.Hops();
    EXPECT_EQ(hops[1].received, 20);
    EXPECT_TRUE(hops[1].lossLimited);
    for (const size_t later : {2u, 3u}) EXPECT_EQ(hops[later].lossPercent, 0);
}

TEST(RouteMonitor, EndsWithinASliceOfAnAbortAndDropsTheRoundItCut)
{
    SimulatedNetwork network(RouteOf(3, TargetBehaviour::Silent));
    Recorder recorder;
    std::atomic<bool> abort = false;
    // The flag is set 2.5 s after the first round starts at 1000 ms, inside the third round's
    // wait. That round is cut off and dropped, so only two rounds are reported.
    network.SetFlagAt(1000 + 2500, abort);  // in the third round's wait
    MonitorOptions options = Rounds(1);
    // With no round count the run is unbounded and only the abort ends it.
    options.rounds.reset();
    monitor::RunMonitor(network, options, recorder, abort);
    EXPECT_EQ(recorder.hopsPerRound.size(), 2u);
    EXPECT_EQ(recorder.ended, 1);
    // The clock passes the abort by at most one wait slice, and no single wait lasts longer than a
    // slice.
    EXPECT_LE(network.NowMs(), 1000 + 2500 + tracing::kWaitSliceMs);
    EXPECT_LE(network.longestWaitMs, tracing::kWaitSliceMs);
}

TEST(RouteMonitor, EndsWithTheReasonWhenNoProbeCanGoOut)
{
    // No routers and a target whose sends fail. The send error becomes MonitorEnded's reason and
    // no round is ever reported.
    SimulatedRoute route = RouteOf(0);
    route.target.sendFailure = QStringLiteral("Network is unreachable");
    SimulatedNetwork network(route);
    Recorder recorder;
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, Rounds(3), recorder, abort);
    EXPECT_TRUE(recorder.hopsPerRound.empty());
    EXPECT_EQ(recorder.failure, QStringLiteral("Network is unreachable"));
}

TEST(RouteMonitor, LooksUpEachAddressOnceBesideTheRounds)
{
    SimulatedNetwork network(RouteOf(2));
    Recorder recorder;
    HostCache cache;
    std::mutex mutex;
    QStringList namesAsked, asnsAsked;
    MonitorOptions options = Rounds(4);
    options.hostNames = &cache;
    options.lookUpAsns = true;
    // The mutex guards the lists, since lookups run beside the rounds rather than inside them.
    options.reverseLookup = [&](const QString& address) {
        const std::lock_guard lock(mutex);
        namesAsked += address;
        // "*" means no name, so only the target gets a host.
        return address == kTargetAddress ? QStringLiteral("target.example") : QStringLiteral("*");
    };
    options.asnLookup = [&](const QString& address) -> std::optional<uint32_t> {
        const std::lock_guard lock(mutex);
        asnsAsked += address;
        if (address == QStringLiteral("192.0.2.2")) return std::nullopt;  // a missing answer
        return address == kTargetAddress ? 64500 : 64501;
    };
    const std::atomic<bool> abort = false;
    monitor::RunMonitor(network, options, recorder, abort);

    // Sorted, because lookups finish in no fixed order; each address must have been asked exactly
    // once.
    namesAsked.sort();
    asnsAsked.sort();
    const QStringList addresses{"192.0.2.1", "192.0.2.2", kTargetAddress};
    EXPECT_EQ(namesAsked, addresses);
    EXPECT_EQ(asnsAsked, addresses);
    EXPECT_EQ(recorder.names.size(), 3u) << "names were all in before the end";
    EXPECT_EQ(recorder.asns.size(), 2u);
    const std::vector<monitor::HopStatistics> hops = recorder.record.Hops();
    EXPECT_EQ(hops[2].host, QStringLiteral("target.example"));
    EXPECT_EQ(hops[2].asn, 64500u);
    EXPECT_EQ(hops[0].host, QString()) << "\"*\" is no name";
    EXPECT_FALSE(hops[1].asn);
    EXPECT_EQ(CachedHostName(cache, kTargetAddress), QStringLiteral("target.example")) << "the cache learns them";

    // A second run with the same cache gets names from it without calling reverseLookup. With
    // lookUpAsns off, asnLookup is never called.
    SimulatedNetwork again(RouteOf(2));
    Recorder second;
    namesAsked.clear();
    asnsAsked.clear();
    options.lookUpAsns = false;
    monitor::RunMonitor(again, options, second, abort);
    EXPECT_TRUE(namesAsked.isEmpty()) << "the cache answered";
    EXPECT_TRUE(asnsAsked.isEmpty()) << "AS numbers only when asked for";
    EXPECT_EQ(second.names.at(kTargetAddress), QStringLiteral("target.example"));
}

// An echo network on one of its three paths, sending nothing.
class EchoesBy final : public tracing::IcmpNetwork {
public:
    // Reports only its path; sending, waiting and the clock do nothing, which is enough for
    // FittedIntervalSeconds.
    explicit EchoesBy(tracing::IcmpPath path) : path_(path) {}
    tracing::IcmpPath path() const override { return path_; }
    tracing::Sent Send(int) override { return {}; }
    std::vector<tracing::Answer> Wait(int) override { return {}; }
    void Forget(int) override {}
    double NowMs() const override { return 0; }

private:
    tracing::IcmpPath path_;
};

TEST(RouteMonitor, RaisesTheIntervalToTheHelpersBudgetOnItsPathOnly)
{
    struct Case {
        tracing::IcmpPath path;
        int maxHops;
        double asked, kept;
    };
    // On the helper path, 60 hops at 0.1 s would be 600 echoes a second, so the interval rises to
    // 0.2 s, back to 300 a second. The other paths keep the asked interval, except that 0.01 s is
    // raised to the least interval of 0.1 s.
    const Case cases[] = {
        {tracing::IcmpPath::Helper, 30, 0.1, 0.1},  // 300 echoes a second: within the budget
        {tracing::IcmpPath::Helper, 60, 0.1, 0.2},
        {tracing::IcmpPath::Helper, 60, 0.5, 0.5},
        {tracing::IcmpPath::PingSocket, 60, 0.1, 0.1},
        {tracing::IcmpPath::RawSocket, 255, 0.1, 0.1},
        {tracing::IcmpPath::PingSocket, 30, 0.01, 0.1},  // never under the least interval
    };
    for (const Case& example : cases) {
        MonitorOptions options;
        options.maxHops = example.maxHops;
        options.intervalSeconds = example.asked;
        EXPECT_DOUBLE_EQ(monitor::FittedIntervalSeconds(EchoesBy(example.path), options), example.kept)
            << int(example.path) << " " << example.maxHops << " " << example.asked;
    }
    MonitorOptions udp;
    udp.maxHops = 255;
    udp.intervalSeconds = 0.1;
    // With SimulatedNetwork as the network, 255 hops at 0.1 s keep the asked interval.
    EXPECT_DOUBLE_EQ(monitor::FittedIntervalSeconds(SimulatedNetwork(RouteOf(1)), udp), 0.1);
}

}  // namespace
