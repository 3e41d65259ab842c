// Whole traces on a simulated route: rows, closing messages and waits.
#include "simulated_network.h"
#include "tracing/early_trace.h"
#include "tracing/trace_engine.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace {

using tracing::HopResult;
using tracing::Protocol;

// Each sink call as text, stamped with the network's clock.
class TraceRecorder final : public tracing::TraceSink {
public:
    // Keeps a reference to the network so that each row and the end of the trace are stamped with
    // the network's simulated clock, not wall time; the network must outlive the recorder.
    explicit TraceRecorder(const SimulatedNetwork& network) : network_(network) {}
    QStringList rows;  // "2 192.0.2.2 10.0", "3 *", "4 ! why"
    QString closing;
    QString failure;
    std::vector<double> rowTimesMs;
    double endedAtMs = -1;

    void HopSettled(const HopResult& hop) override
    {
        QString text = QString::number(hop.hop);
        if (hop.answered)
            text += ' ' + hop.address + ' ' + QString::number(hop.roundTripMs, 'f', 1);
        else
            text += hop.failure.isEmpty() ? QStringLiteral(" *") : " ! " + hop.failure;
        rows << text;
        rowTimesMs.push_back(network_.NowMs());
    }
    // The expectation flags a second call only when the first closing message was non-empty. The
    // clock reading lets tests measure how long the trace took up to this call.
    void TraceEnded(const QString& closingMessage, const QString& why) override
    {
        EXPECT_TRUE(closing.isEmpty()) << "ended twice";
        closing = closingMessage;
        failure = why;
        endedAtMs = network_.NowMs();
    }

private:
    const SimulatedNetwork& network_;
};

// Builds a router that answers from 192.0.2.n after delayMs, 10 by default. At hop n its row is "n
// 192.0.2.n 10.0", as in kThreeRouters.
SimulatedHop Router(int n, double delayMs = 10)
{
    return Answering(QStringLiteral("192.0.2.%1").arg(n), delayMs);
}

// Keeps Router's address and delay but sets the silent flag, so at hop n the expected row is "n
// *".
SimulatedHop Silent(int n)
{
    SimulatedHop hop = Router(n);
    hop.silent = true;
    return hop;
}

const SimulatedHop kTarget = Answering(QStringLiteral("198.51.100.7"), 20);

// Puts three 10 ms routers at hops 1 to 3 and the target at hop 4, and lets the case choose how
// the target behaves.
SimulatedRoute ThreeRoutersThen(TargetBehaviour behaviour)
{
    return SimulatedRoute{{Router(1), Router(2), Router(3)}, kTarget, behaviour};
}

// Holds what one trace produced: its rows, its closing message and failure text, the time it took
// and the engine's outstanding probes.
struct Traced {
    QStringList rows;
    QString closing;
    QString failure;
    double tookMs;       // from the first send to the closing message
    int leftOutstanding;  // probes the engine never forgot
};

// Sets only the protocol, the target and maxHops in the options, then runs the trace to its end on
// the test's thread. The default abort flag is a temporary that is never set. leftOutstanding is
// read after RunTrace returns, so it counts the probes still outstanding once the trace ended.
Traced Trace(SimulatedNetwork& network, Protocol protocol, int maxHops = 30,
             const std::atomic<bool>& abort = std::atomic<bool>(false))
{
    TraceRecorder recorder(network);
    // The start time is read before RunTrace, so tookMs also covers the engine's first sends and
    // every wait.
    const double startMs = network.NowMs();
    tracing::TraceOptions options;
    options.protocol = protocol;
    options.target = kTarget.address;
    options.maxHops = maxHops;
    tracing::RunTrace(network, options, recorder, abort);
    // If TraceEnded was never called, endedAtMs stays -1 and tookMs comes out negative.
    return {recorder.rows, recorder.closing, recorder.failure, recorder.endedAtMs - startMs, network.outstanding()};
}

// Builds the suffix of parameterised test names. Any protocol that is neither Udp nor Icmp is
// named "Tcp".
std::string NameOf(Protocol protocol)
{
    return protocol == Protocol::Udp ? "Udp" : protocol == Protocol::Icmp ? "Icmp" : "Tcp";
}

// Maps each protocol to the engine's own wait constant, so timing bounds follow any change to
// those constants.
double WaitOf(Protocol protocol)
{
    return protocol == Protocol::Udp ? tracing::kUdpWaitMs
           : protocol == Protocol::Icmp ? tracing::kIcmpWaitMs
                                        : tracing::kTcpWaitMs;
}

// The three protocols that every parameterised trace test runs over.
const auto kProtocols = ::testing::Values(Protocol::Udp, Protocol::Icmp, Protocol::Tcp);

struct WholeTraceCase {
    const char* name;
    SimulatedRoute route;
    int maxHops;
    QStringList rows;
    QString closing;
};

// Each case is combined with every protocol, so the same expected rows and closing message must
// hold for UDP, ICMP and TCP alike.
class WholeTrace : public ::testing::TestWithParam<std::tuple<WholeTraceCase, Protocol>> {};

// Besides the rows and the closing message, the test checks that the engine left no probe
// outstanding.
TEST_P(WholeTrace, GivesItsRowsInHopOrderAndItsClosingMessage)
{
    const auto& [expected, protocol] = GetParam();
    SimulatedNetwork network(expected.route);
    const Traced traced = Trace(network, protocol, expected.maxHops);
    EXPECT_EQ(traced.rows, expected.rows);
    EXPECT_EQ(traced.closing, expected.closing);
    EXPECT_EQ(traced.leftOutstanding, 0);
}

// Hops are numbered from 1, so hop 2 replaces routers[1]. The route is taken by value, which
// leaves the caller's route unchanged.
SimulatedRoute WithHop(SimulatedRoute route, int hop, SimulatedHop replacement)
{
    route.routers[size_t(hop - 1)] = std::move(replacement);
    return route;
}

// Every send toward this hop fails with the given text, which shows up in its row as "n ! No route
// to host".
SimulatedHop SendsFail(int n)
{
    SimulatedHop hop = Router(n);
    hop.sendFailure = QStringLiteral("No route to host");
    return hop;
}

// The refusal text shows in the hop's row, as in "2 ! send-failed".
SimulatedHop RefusedByTheHelper(int n)
{
    SimulatedHop hop = Router(n);
    hop.refusal = QStringLiteral("send-failed");
    return hop;
}

// Every router and the target fail their sends. The expected result is five failing rows, then
// "ERROR!".
SimulatedRoute NothingGoesOut()
{
    SimulatedRoute route = ThreeRoutersThen(TargetBehaviour::Answers);
    for (int hop = 1; hop <= 3; ++hop) route = WithHop(route, hop, SendsFail(hop));
    route.target.sendFailure = QStringLiteral("No route to host");
    return route;
}

const QStringList kThreeRouters = {"1 192.0.2.1 10.0", "2 192.0.2.2 10.0", "3 192.0.2.3 10.0"};

// Each case shows when a trace ends. A silent target yields rows 4 to 8 as "*": five silent hops
// after the last answer end the trace with "Host Unreachable!". With maxHops 5 the trace stops at
// hop 5, and with maxHops 2 it stops at hop 2. Five silent hops that are followed by an answering
// hop 7 count as a gap, not an end. In the reported-unreachable case, hop 4's row carries router
// 3's address.
const WholeTraceCase kWholeTraces[] = {
    {"AllAnswer", ThreeRoutersThen(TargetBehaviour::Answers), 30, kThreeRouters + QStringList{"4 198.51.100.7 20.0"}, "Done"},
    {"SilentRouterMidPath", WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, Silent(2)), 30,
     {"1 192.0.2.1 10.0", "2 *", "3 192.0.2.3 10.0", "4 198.51.100.7 20.0"}, "Done"},
    {"SilentTarget", ThreeRoutersThen(TargetBehaviour::Silent), 30,
     kThreeRouters + QStringList{"4 *", "5 *", "6 *", "7 *", "8 *"}, "Host Unreachable!"},
    {"RouterReportsTargetUnreachable", ThreeRoutersThen(TargetBehaviour::ReportedUnreachable), 30,
     kThreeRouters + QStringList{"4 192.0.2.3 10.0"}, "Host Unreachable!"},
    {"LastHopReachedWithoutTarget", ThreeRoutersThen(TargetBehaviour::Answers), 2, kThreeRouters.mid(0, 2),
     "Host Unreachable!"},
    {"SilentLastHopsStay", ThreeRoutersThen(TargetBehaviour::Silent), 5, kThreeRouters + QStringList{"4 *", "5 *"},
     "Host Unreachable!"},
    {"SilentHopsBeforeAnAnswerAreAGap",
     SimulatedRoute{{Router(1), Silent(2), Silent(3), Silent(4), Silent(5), Silent(6), Router(7)}, kTarget},
     30, {"1 192.0.2.1 10.0", "2 *", "3 *", "4 *", "5 *", "6 *", "7 192.0.2.7 10.0", "8 198.51.100.7 20.0"}, "Done"},
    {"HopWhoseSendsFail", WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, SendsFail(2)), 30,
     {"1 192.0.2.1 10.0", "2 ! No route to host", "3 192.0.2.3 10.0", "4 198.51.100.7 20.0"}, "Done"},
    {"HopTheHelperRefuses", WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, RefusedByTheHelper(2)), 30,
     {"1 192.0.2.1 10.0", "2 ! send-failed", "3 192.0.2.3 10.0", "4 198.51.100.7 20.0"}, "Done"},
    {"NothingGoesOut", NothingGoesOut(), 30,
     {"1 ! No route to host", "2 ! No route to host", "3 ! No route to host", "4 ! No route to host",
      "5 ! No route to host"}, "ERROR!"},
};

INSTANTIATE_TEST_SUITE_P(Routes, WholeTrace,
                         ::testing::Combine(::testing::ValuesIn(kWholeTraces), kProtocols),
                         [](const auto& info) {
                             // Joins the case name and the protocol name, as in
                             // "SilentTargetIcmp".
                             return std::string(std::get<0>(info.param).name) + NameOf(std::get<1>(info.param));
                         });

class TraceEngine : public ::testing::TestWithParam<Protocol> {};
INSTANTIATE_TEST_SUITE_P(Protocols, TraceEngine, kProtocols, [](const auto& info) { return NameOf(info.param); });

// The send failure at hop 2 reaches TraceEnded's second argument even though the trace goes on and
// finishes.
TEST_P(TraceEngine, ReportsAFailedSendSoTheStatusBarCanSayWhy)
{
    SimulatedNetwork network(WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, SendsFail(2)));
    EXPECT_EQ(Trace(network, GetParam()).failure, "No route to host");
}

// The network's clock is simulated, so probes with the first probe's exact timestamp went out in
// one burst. The route's silent target keeps hops open, and at least 16 TTLs must have left
// together.
TEST_P(TraceEngine, SendsForManyHopsAtOnce)
{
    SimulatedNetwork network(ThreeRoutersThen(TargetBehaviour::Silent));
    Trace(network, GetParam());
    const double firstMs = network.sent.front().atMs;
    const auto atOnce = std::count_if(network.sent.begin(), network.sent.end(),
                                      [&](const SimulatedNetwork::SentProbe& probe) { return probe.atMs == firstMs; });
    EXPECT_GE(atOnce, 16);
}

// Hop 1 answers at 90 ms, hop 2 at 5 ms and hop 3 at 40 ms. Rows 2 and 3, and the target's row at
// 20 ms, are held until hop 1 settles, so all four rows are stamped exactly 90 ms after the start.
TEST_P(TraceEngine, RowsComeInHopOrderThoughAnswersArriveOutOfOrder)
{
    // Hop 1 answers last; hops 2 and 3 wait for it, then come at once.
    SimulatedNetwork network({{Router(1, 90), Router(2, 5), Router(3, 40)}, kTarget});
    // Builds the recorder directly because Traced does not carry rowTimesMs. The target is left at
    // the options' default.
    TraceRecorder recorder(network);
    tracing::TraceOptions options;
    options.protocol = GetParam();
    const double startMs = network.NowMs();
    tracing::RunTrace(network, options, recorder, std::atomic<bool>(false));
    EXPECT_EQ(recorder.rows, QStringList({"1 192.0.2.1 90.0", "2 192.0.2.2 5.0", "3 192.0.2.3 40.0",
                                          "4 198.51.100.7 20.0"}));
    for (const double atMs : recorder.rowTimesMs) EXPECT_EQ(atMs - startMs, 90);
}

TEST_P(TraceEngine, StopsAtTheTargetAndForgetsHigherHops)
{
    SimulatedNetwork network(ThreeRoutersThen(TargetBehaviour::Answers));
    const Traced traced = Trace(network, GetParam());
    ASSERT_EQ(traced.rows.size(), 4);
    // The target's probe goes out in the first burst, so the target answers 20 ms after the first
    // send. Any probe with a TTL above 4 must have left before then.
    const double targetAnsweredMs = network.sent.front().atMs + kTarget.delayMs;
    for (const SimulatedNetwork::SentProbe& probe : network.sent)
        if (probe.ttl > 4) {
            EXPECT_LT(probe.atMs, targetAnsweredMs) << "TTL " << probe.ttl << " sent after the target answered";
        }
    EXPECT_EQ(traced.leftOutstanding, 0);
}

// The abort flag is raised at 150 ms on the simulated clock, while the target is still silent. The
// trace must close as "Aborted!" within 50 ms, and no single wait may exceed 50 ms. The rows hold
// only the three routers, because the silent hops beyond them are not settled before the abort.
TEST_P(TraceEngine, AbortsWithinFiftyMillisecondsOfTheRequest)
{
    SimulatedNetwork network(ThreeRoutersThen(TargetBehaviour::Silent));
    std::atomic<bool> abort = false;
    network.SetFlagAt(network.NowMs() + 150, abort);
    const Traced traced = Trace(network, GetParam(), 30, abort);
    EXPECT_EQ(traced.closing, "Aborted!");
    EXPECT_EQ(traced.rows, kThreeRouters);
    EXPECT_GE(traced.tookMs, 150);
    EXPECT_LE(traced.tookMs, 150 + 50);
    EXPECT_LE(network.longestWaitMs, 50);
    EXPECT_EQ(traced.leftOutstanding, 0);
}

// A silent router must not hold the trace back once the hops behind it have
// answered: the whole trace ends long before the protocol's wait.
TEST_P(TraceEngine, SilentRouterDoesNotHoldTheTraceBack)
{
    // The hops answer at 1 ms, never, 3 ms and 4 ms. The 250 ms bound lies well below any
    // protocol's wait.
    SimulatedNetwork network({{Router(1, 1), Silent(2), Router(3, 3)}, Answering(kTarget.address, 4)});
    const Traced traced = Trace(network, GetParam());
    EXPECT_EQ(traced.closing, "Done");
    EXPECT_LT(traced.tookMs, 250);
}

// With nothing behind it answering, a silent hop waits its protocol's wait,
// but silent hops wait side by side: the five that end the trace take one
// wait in both protocols (an echo hop's four tries count as one probe out).
TEST_P(TraceEngine, SilentHopsAfterTheLastAnswerWaitTogether)
{
    // The trace must take at least one wait and less than one wait plus 100 ms, which is not five
    // waits in a row.
    SimulatedNetwork network(ThreeRoutersThen(TargetBehaviour::Silent));
    const double waitMs = WaitOf(GetParam());
    const Traced traced = Trace(network, GetParam());
    EXPECT_EQ(traced.closing, "Host Unreachable!");
    EXPECT_GE(traced.tookMs, waitMs);
    EXPECT_LT(traced.tookMs, waitMs + 100);
}

// Hop 2's answer cannot be matched to any probe, so its TTL is probed again. That makes exactly
// two rounds of per-hop probes to TTL 2. TCP is checked against the UDP per-hop count.
TEST_P(TraceEngine, ReprobesUnsettledHopsAfterAnAnswerThatNamesNoProbe)
{
    SimulatedHop shortQuote = Router(2);
    shortQuote.shortQuote = true;
    SimulatedNetwork network(WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, shortQuote));
    const Traced traced = Trace(network, GetParam());
    EXPECT_EQ(traced.rows, kThreeRouters + QStringList{"4 198.51.100.7 20.0"});
    EXPECT_EQ(traced.closing, "Done");
    const int perHop = GetParam() == Protocol::Icmp ? tracing::kIcmpProbesPerHop : tracing::kUdpProbesPerHop;
    const auto sentToHop2 = std::count_if(network.sent.begin(), network.sent.end(),
                                          [](const SimulatedNetwork::SentProbe& probe) { return probe.ttl == 2; });
    EXPECT_EQ(sentToHop2, 2 * perHop);
}

TEST(UdpAndTcpTraceEngine, CountsALostProbeAtTheWaitInTheMean)
{
    // Hop 2 answers two of its three probes. The lost probe enters the mean at the protocol's
    // wait, as the trailing comments show.
    const std::pair<Protocol, const char*> cases[] = {{Protocol::Udp, "2 192.0.2.2 106.7"},   // (10 + 10 + 300) / 3
                                                      {Protocol::Tcp, "2 192.0.2.2 273.3"}};  // (10 + 10 + 800) / 3
    for (const auto& [protocol, row] : cases) {
        SimulatedHop rateLimited = Router(2);
        rateLimited.answers = 2;
        SimulatedNetwork network(WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, rateLimited));
        const Traced traced = Trace(network, protocol);
        EXPECT_EQ(traced.rows.value(1), row);
        // ... however soon it stopped waiting for it: three times the hop's round trip, at least 100 ms.
        EXPECT_LT(traced.tookMs, 150);
    }
}

// Hop 2's four echoes answer after 60, 50, 40 and 7 ms. The row takes the earliest answer, 7.0 ms,
// not the first probe's. For TTLs 1 to 4, all four tries share one send time.
TEST(IcmpTraceEngine, SendsAHopsFourTriesTogetherAndTakesTheFirstAnswer)
{
    SimulatedHop slowFirst = Router(2);
    slowFirst.delayOfProbe = {{0, 60}, {1, 50}, {2, 40}, {3, 7}};
    SimulatedNetwork network(WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, slowFirst));
    const Traced traced = Trace(network, Protocol::Icmp);
    EXPECT_EQ(traced.rows.value(1), "2 192.0.2.2 7.0");
    for (int ttl = 1; ttl <= 4; ++ttl) {
        std::vector<double> times;
        for (const SimulatedNetwork::SentProbe& probe : network.sent)
            if (probe.ttl == ttl) times.push_back(probe.atMs);
        EXPECT_EQ(times, std::vector<double>(4, times.front())) << "TTL " << ttl;
    }
}

// Hop 2 answers only one of its four echoes, and that single answer's 10 ms fills the row.
TEST(IcmpTraceEngine, OneAnswerOfFourIsEnough)
{
    SimulatedHop rateLimited = Router(2);
    rateLimited.answers = 1;
    SimulatedNetwork network(WithHop(ThreeRoutersThen(TargetBehaviour::Answers), 2, rateLimited));
    EXPECT_EQ(Trace(network, Protocol::Icmp).rows.value(1), "2 192.0.2.2 10.0");
}

}  // namespace

namespace {

// A trace on `probes`, which sends through `network` (the first wave's wrapper
// around it, say), recorded on the network's clock.
Traced TraceThrough(tracing::ProbeNetwork& probes, SimulatedNetwork& network, Protocol protocol)
{
    // The recorder reads the clock of the underlying network, while probes go through the wrapper.
    // maxHops stays at the default. endedAtMs is stored as an absolute time, not as a duration.
    TraceRecorder recorder(network);
    tracing::TraceOptions options;
    options.protocol = protocol;
    options.target = kTarget.address;
    tracing::RunTrace(probes, options, recorder, std::atomic<bool>(false));
    return {recorder.rows, recorder.closing, recorder.failure, recorder.endedAtMs, network.outstanding()};
}

// The program sends a trace's first wave before it has loaded the engine. The
// trace it was sent for takes the wave over: no probe goes out twice, and the
// trace ends as one that sent every probe itself. A trace that asks for other
// probes gets them, and the wave's unclaimed probes are forgotten.
TEST(FirstWave, IsTakenOverByItsTraceOrForgotten)
{
    // A plain trace on its own network gives the expected rows for each protocol. Each wave is
    // then tried with the same protocol and with a different one: UDP for an ICMP trace, and ICMP
    // otherwise.
    for (const Protocol protocol : {Protocol::Udp, Protocol::Icmp, Protocol::Tcp}) {
        SCOPED_TRACE(NameOf(protocol));
        SimulatedNetwork plain(ThreeRoutersThen(TargetBehaviour::Answers));
        const Traced expected = Trace(plain, protocol);

        for (const Protocol waveProtocol : {protocol, protocol == Protocol::Icmp ? Protocol::Udp : Protocol::Icmp}) {
            auto owned = std::make_unique<SimulatedNetwork>(ThreeRoutersThen(TargetBehaviour::Answers));
            // The reference is taken before ownership moves into SendFirstWave, so the test can
            // still read the probes sent.
            SimulatedNetwork& network = *owned;
            const auto wave = tracing::SendFirstWave(std::move(owned), waveProtocol);
            // The size is read straight after SendFirstWave, before any trace, so it counts the
            // wave's probes alone.
            const size_t waveSize = network.sent.size();
            EXPECT_EQ(int(waveSize), tracing::FirstWaveHops(waveProtocol, tracing::kDefaultInFlight, 30) *
                                         tracing::ProbesPerHop(waveProtocol));
            EXPECT_EQ(network.sent.front().ttl, 1);
            // An echo hop needs one answer: every hop's first echo goes before any hop's second.
            EXPECT_EQ(network.sent[1].ttl, waveProtocol == Protocol::Icmp ? 2 : 1);

            // The trace runs through the wave, not through the network, so it can take over the
            // probes already sent.
            const Traced taken = TraceThrough(*wave, network, protocol);
            EXPECT_EQ(taken.rows, expected.rows);
            EXPECT_EQ(taken.closing, expected.closing);
            EXPECT_EQ(taken.leftOutstanding, 0);
            // Only when the protocols match must the total sent equal the plain trace's total,
            // which means no probe went out twice.
            if (waveProtocol == protocol) {
                EXPECT_EQ(network.sent.size(), plain.sent.size());
            }
        }
    }
}

}  // namespace
