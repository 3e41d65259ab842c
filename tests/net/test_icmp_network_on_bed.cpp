// The ICMP probe network on the bed, under the trace engine: through a ping
// socket (range open), a raw socket (root, range closed) and the helper
// (uid 65534, range closed), in both families. Every trace reaches "Done"
// with every hop, a silent router costs one silent row and little time,
// every echo of a trace is one flow (one id, one checksum, as seen on the
// client's link), and the helper's answers come back as each completes.
#include "bed_support.h"

#include "platform/net/ipv6_text.h"
#include "platform/net/packet6.h"
#include "platform/net/probe_helper.h"
#include "tracing/icmp_network.h"
#include "tracing/trace_engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <set>

namespace {

using tracing::IcmpPath;

struct Recorder final : tracing::TraceSink {
    std::vector<tracing::HopResult> hops;
    QString closing;
    void HopSettled(const tracing::HopResult& hop) override { hops.push_back(hop); }
    void TraceEnded(const QString& closingMessage, const QString&) override { closing = closingMessage; }
};

struct Traced {
    Recorder rows;
    IcmpPath path = IcmpPath::PingSocket;
    qint64 elapsedMs = 0;
};

// One ICMP trace to the target through the network that opens for this process.
std::optional<Traced> TraceTo(const QString& target, QString& failure)
{
    std::string why;
    const auto network = tracing::OpenIcmpNetwork(target.toStdString(), why);
    failure = QString::fromStdString(why);
    if (!network) return std::nullopt;
    Traced traced;
    traced.path = network->path();
    const std::atomic<bool> abort{false};
    QElapsedTimer timer;
    timer.start();
    tracing::RunTrace(*network, {tracing::Protocol::Icmp, target, 30, 16}, traced.rows, abort);
    traced.elapsedMs = timer.elapsed();
    return traced;
}

const char* PathName(IcmpPath path)
{
    switch (path) {
    case IcmpPath::PingSocket: return "ping-socket";
    case IcmpPath::Helper: return "helper";
    case IcmpPath::RawSocket: return "raw-socket";
    }
    return "";
}

// Each case runs as root with the ping range as its parameter says, then once
// more as uid 65534: with the range open through a ping socket, with it closed
// through the helper, laid out with its capability as the package installs it.
class IcmpNetworkOnBed : public ::testing::TestWithParam<const char*> {
protected:
    std::optional<ScopedBedSwitch> range;
    std::optional<ScopedBedSwitch> scene;  // a switch of one test, held through the uid 65534 run too

    bool Open() const { return std::string(GetParam()) == "open"; }

    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) return;  // the root run holds the bed's switches
        range.emplace(QStringList{"ping-range", GetParam()}, QStringList{"ping-range", "open"});
        ASSERT_TRUE(range->applied());
    }

    void TearDown() override
    {
        if (RunningAsOrdinaryUser() || HasFailure() || IsSkipped()) return;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        QString log;
        EXPECT_EQ(RunAsUser(QStringLiteral("%1.%2").arg(test->test_suite_name(), test->name()), log), 0)
            << "as uid 65534:\n" << log.toStdString();
        EXPECT_TRUE(log.contains("[  PASSED  ] 1 test.")) << "as uid 65534:\n" << log.toStdString();
    }

    // This program again as uid 65534, with the helper when the range is closed.
    int RunAsUser(const QString& filter, QString& log) const
    {
        return RunSelfAsOrdinaryUser(filter, log, Open() ? QString() : QStringLiteral(HOPSCAN_PROBE_HELPER));
    }

    const char* ExpectedPath() const
    {
        if (RunningAsOrdinaryUser()) return PathName(Open() ? IcmpPath::PingSocket : IcmpPath::Helper);
        return PathName(Open() ? IcmpPath::PingSocket : IcmpPath::RawSocket);
    }

    // A trace in this family through the path this run expects.
    Traced Trace(const Family& family)
    {
        QString failure;
        auto traced = TraceTo(TargetOf(family), failure);
        EXPECT_TRUE(traced) << failure.toStdString();
        if (!traced) return {};
        EXPECT_STREQ(PathName(traced->path), ExpectedPath());
        return *traced;
    }
};

INSTANTIATE_TEST_SUITE_P(PingRange, IcmpNetworkOnBed, ::testing::Values("open", "closed"),
                         [](const auto& info) { return std::string(info.param) == "open" ? "Open" : "Closed"; });

TEST_P(IcmpNetworkOnBed, TracesReachDoneWithEveryHop)
{
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const Traced traced = Trace(family);
        ASSERT_EQ(traced.rows.hops.size(), 4u);
        for (int hop = 1; hop <= 4; ++hop) {
            const tracing::HopResult& row = traced.rows.hops[size_t(hop - 1)];
            EXPECT_EQ(row.hop, hop);
            EXPECT_TRUE(row.answered) << "hop " << hop;
            EXPECT_EQ(row.address, HopOf(family, hop));
            EXPECT_GE(row.roundTripMs, 0);
        }
        EXPECT_EQ(traced.rows.closing, "Done");
    }
}

TEST_P(IcmpNetworkOnBed, ASilentRouterGivesOneSilentRowAndTheTraceGoesOnQuickly)
{
    if (!RunningAsOrdinaryUser()) {
        scene.emplace(QStringList{"silent", "r2", "on"}, QStringList{"silent", "r2", "off"});
        ASSERT_TRUE(scene->applied());
    }
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const Traced traced = Trace(family);
        ASSERT_EQ(traced.rows.hops.size(), 4u);
        for (int hop = 1; hop <= 4; ++hop)
            EXPECT_EQ(traced.rows.hops[size_t(hop - 1)].answered, hop != 2) << "hop " << hop;
        EXPECT_EQ(traced.rows.closing, "Done");
        EXPECT_LT(traced.elapsedMs, 3000) << "the silent hop waits on the hops behind it, not 2.4 s per echo";
    }
}

// The answers that come within 2 s, by probe.
std::map<int, tracing::Answer> AnswersWithin2s(tracing::ProbeNetwork& network, size_t expected)
{
    std::map<int, tracing::Answer> answers;
    const double end = network.NowMs() + 2000;
    while (answers.size() < expected && network.NowMs() < end)
        for (const tracing::Answer& answer : network.Wait(20)) answers.emplace(answer.probe, answer);
    return answers;
}

// r1's time-exceeded for the first echo waits on a ping socket's error queue
// and fails its next send once: that send goes out all the same, and the
// queued error, read to let it go, still answers the first echo.
TEST_P(IcmpNetworkOnBed, AnErrorQueuedForOneEchoNeitherFailsTheNextNorIsLost)
{
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::string failure;
        const auto network = tracing::OpenIcmpNetwork(QString(TargetOf(family)).toStdString(), failure);
        ASSERT_TRUE(network) << failure;
        const tracing::Sent expiring = network->Send(1);
        ASSERT_NE(expiring.probe, -1) << expiring.failure;
        QThread::msleep(100);
        const tracing::Sent next = network->Send(64);
        ASSERT_NE(next.probe, -1) << next.failure;
        const auto answers = AnswersWithin2s(*network, 2);
        ASSERT_TRUE(answers.contains(expiring.probe));
        EXPECT_EQ(answers.at(expiring.probe).kind, tracing::AnswerKind::TimeExceeded);
        EXPECT_EQ(QString::fromStdString(answers.at(expiring.probe).from), HopOf(family, 1));
        ASSERT_TRUE(answers.contains(next.probe));
        EXPECT_EQ(answers.at(next.probe).kind, tracing::AnswerKind::Reached);
        EXPECT_EQ(QString::fromStdString(answers.at(next.probe).from), TargetOf(family));
    }
}

// A send that the system refuses is a failed probe with the system's reason.
// The helper sends on its own, after the request has left: its refusal comes
// back as a NotSent answer with the helper's reason.
TEST_P(IcmpNetworkOnBed, AnEchoWithoutARouteFailsWithTheSystemsReason)
{
    if (!RunningAsOrdinaryUser()) {
        scene.emplace(QStringList{"no-route", "on"}, QStringList{"no-route", "off"});
        ASSERT_TRUE(scene->applied());
    }
    for (const char* variable : {"HOPSCAN_BED_NO_ROUTE", "HOPSCAN_BED_NO_ROUTE6"}) {
        SCOPED_TRACE(variable);
        std::string failure;
        const auto network = tracing::OpenIcmpNetwork(QString(qEnvironmentVariable(variable)).toStdString(), failure);
        ASSERT_TRUE(network) << failure;
        const tracing::Sent sent = network->Send(64);
        if (network->path() == IcmpPath::Helper) {
            ASSERT_NE(sent.probe, -1);
            const std::vector<tracing::Answer> answers = network->Wait(300);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].kind, tracing::AnswerKind::NotSent);
            EXPECT_TRUE(QString::fromStdString(answers[0].failure).contains("hopscan-probe")) << answers[0].failure;
            continue;
        }
        EXPECT_EQ(sent.probe, -1);
        EXPECT_TRUE(sent.failure == "Network is unreachable" || sent.failure == "No route to host")
            << sent.failure;
    }
}

// With r1 splitting the way by a bit of the echo's checksum, as routers that
// balance per flow hash it: every echo of one network, to hops 2 and 3, is
// answered from one branch, network after network (each with its own flow).
TEST_P(IcmpNetworkOnBed, EveryEchoOfOneTraceTakesOneBranch)
{
    if (!RunningAsOrdinaryUser()) {
        scene.emplace(QStringList{"branches", "on"}, QStringList{"branches", "off"});
        ASSERT_TRUE(scene->applied());
    }
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::set<Branch> taken;
        for (int trace = 0; trace < 6; ++trace) {
            std::string failure;
            const auto network = tracing::OpenIcmpNetwork(QString(TargetOf(family)).toStdString(), failure);
            ASSERT_TRUE(network) << failure;
            for (const int ttl : {2, 3})
                for (int i = 0; i < tracing::kIcmpProbesPerHop; ++i) ASSERT_NE(network->Send(ttl).probe, -1);
            std::set<Branch> branches;
            size_t answers = 0;
            const double end = network->NowMs() + 2000;
            while (answers < 8 && network->NowMs() < end) {
                for (const tracing::Answer& answer : network->Wait(20)) {
                    branches.insert(BranchOf(QString::fromStdString(answer.from)));
                    ++answers;
                }
            }
            EXPECT_EQ(answers, 8u);
            ASSERT_EQ(branches.size(), 1u) << "trace " << trace << " took more than one branch";
            EXPECT_NE(*branches.begin(), Branch::Unknown);
            taken.insert(*branches.begin());
        }
        std::cout << family.name << ": " << taken.size() << " branch(es) over six flows\n";
    }
}

// The echo requests to one target that leave the client's link while it is
// watched: their ICMP ids and checksums, as every router on the way sees them.
class EchoWatch {
public:
    explicit EchoWatch(const Family& family) : family_(family)
    {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
        const int buffer = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~EchoWatch()
    {
        if (fd_ >= 0) close(fd_);
    }
    EchoWatch(const EchoWatch&) = delete;
    EchoWatch& operator=(const EchoWatch&) = delete;
    bool ready() const { return fd_ >= 0; }

    // (id, checksum) of each echo request seen so far.
    std::vector<std::pair<uint16_t, uint16_t>> Echoes()
    {
        std::vector<std::pair<uint16_t, uint16_t>> echoes;
        uint8_t frame[2048];
        sockaddr_ll link{};
        socklen_t length = sizeof link;
        ssize_t size;
        while ((size = recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&link), &length)) > 0) {
            length = sizeof link;
            if (link.sll_pkttype != PACKET_OUTGOING) continue;
            if (const auto echo = EchoIn({frame, size_t(size)})) echoes.push_back(*echo);
        }
        return echoes;
    }

private:
    std::optional<std::pair<uint16_t, uint16_t>> EchoIn(packet::Bytes bytes) const
    {
        const QString target = TargetOf(family_);
        if (family_.ipv6) {
            const auto ip = packet::ParseIpv6Header(bytes);
            if (!ip || ip->nextHeader != packet::kProtocolIcmpv6 ||
                platform::FormatIpv6(ip->destination) != target.toStdString())
                return std::nullopt;
            const auto header = packet::ParseIcmpHeader(bytes.subspan(packet::kIpv6HeaderLength));
            if (!header || header->type != packet::kIcmp6EchoRequest) return std::nullopt;
            return std::pair(header->id, header->checksum);
        }
        const auto echo = packet::ParseIcmpPacket(bytes);
        if (!echo || echo->icmp.header.type != packet::kIcmpEchoRequest ||
            echo->ip.destination != inet_addr(target.toLatin1().constData()))
            return std::nullopt;
        return std::pair(echo->icmp.header.id, echo->icmp.header.checksum);
    }

    Family family_;
    int fd_ = -1;
};

void ExpectOneFlow(const std::vector<std::pair<uint16_t, uint16_t>>& echoes)
{
    ASSERT_GE(echoes.size(), 16u) << "four echoes for each of four hops at least";
    const std::set<std::pair<uint16_t, uint16_t>> flows(echoes.begin(), echoes.end());
    EXPECT_EQ(flows.size(), 1u) << "echoes in " << flows.size() << " flows";
}

// Root watches the client's link while it traces itself (ping or raw socket)
// and while uid 65534 traces (ping socket, or the helper).
class IcmpFlowOnBed : public IcmpNetworkOnBed {
protected:
    void TearDown() override {}
};

INSTANTIATE_TEST_SUITE_P(PingRange, IcmpFlowOnBed, ::testing::Values("open", "closed"),
                         [](const auto& info) { return std::string(info.param) == "open" ? "Open" : "Closed"; });

TEST_P(IcmpFlowOnBed, EveryEchoOfATraceCarriesOneIdAndOneChecksum)
{
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "root watches the link while uid 65534 traces";
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        EchoWatch watch(family);
        ASSERT_TRUE(watch.ready());
        Trace(family);
        ExpectOneFlow(watch.Echoes());
    }
    EchoWatch watch4(kFamilies[0]), watch6(kFamilies[1]);
    QString log;
    const QString trace = QStringLiteral("PingRange/IcmpNetworkOnBed.TracesReachDoneWithEveryHop/") +
                          (Open() ? "Open" : "Closed");
    EXPECT_EQ(RunAsUser(trace, log), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test.")) << log.toStdString();
    SCOPED_TRACE("as uid 65534");
    ExpectOneFlow(watch4.Echoes());
    ExpectOneFlow(watch6.Echoes());
}

// Echoes to the target, held 100 ms by r2's delay line, then as many to r1,
// which answers at once (echo replies, which routers do not rate-limit as
// they do their errors): through the helper, all go out together and each
// answer comes back as its echo completes, r1's first.
TEST(IcmpHelperOnBed, ManyEchoesOutstandingComeBackAsEachCompletes)
{
    REQUIRE_BED();
    if (!RunningAsOrdinaryUser()) {
        ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
        ScopedBedSwitch delayed({"delay", "r2", "100"}, {"delay", "r2", "0"});
        ASSERT_TRUE(closed.applied() && delayed.applied());
        QString log;
        EXPECT_EQ(RunSelfAsOrdinaryUser("IcmpHelperOnBed.*", log, QStringLiteral(HOPSCAN_PROBE_HELPER)), 0)
            << log.toStdString();
        EXPECT_TRUE(log.contains("[  PASSED  ] 1 test.")) << log.toStdString();
        return;
    }
    probe_helper::ProbeHelper& helper = probe_helper::Shared();
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    constexpr int kEach = 60;  // 120 echoes: a 30-hop trace's burst
    std::vector<uint32_t> tags;
    QElapsedTimer timer;
    timer.start();
    const QString destinations[] = {TheBed()->target, TheBed()->hops[0]};
    for (const QString& destination : destinations) {
        for (int i = 0; i < kEach; ++i) {
            const auto tag = helper.Submit({0, inet_addr(qPrintable(destination)), 64, 2000, {'a', 'a'}, {}});
            ASSERT_TRUE(tag);
            tags.push_back(*tag);
        }
    }
    std::vector<std::pair<size_t, probe_protocol::Answer>> answered;  // by the index of its request
    std::set<size_t> open;
    for (size_t i = 0; i < tags.size(); ++i) open.insert(i);
    while (!open.empty() && timer.elapsed() < 5000) {
        pollfd p{helper.AnswerFd(), POLLIN, 0};
        poll(&p, 1, 50);
        ASSERT_TRUE(helper.ReadAnswers());
        for (auto it = open.begin(); it != open.end();) {
            if (auto answer = helper.TakeAnswer(tags[*it])) {
                answered.emplace_back(*it, *answer);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
    }
    const qint64 elapsedMs = timer.elapsed();
    ASSERT_EQ(answered.size(), tags.size());
    EXPECT_LT(elapsedMs, 1500) << "the helper's budget holds a trace's echoes back";
    EXPECT_GE(answered.front().first, size_t(kEach)) << "r1's answers come before the target's";
    for (const auto& [index, answer] : answered) {
        EXPECT_EQ(answer.outcome, probe_protocol::Outcome::Reply) << "echo " << index;
        EXPECT_EQ(answer.from, inet_addr(qPrintable(destinations[index / kEach]))) << "echo " << index;
    }
}

}  // namespace
