// The route monitor's command line through real routers: both protocols and
// families (as root and as uid 65534), AS numbers from a local zone, and its
// figures beside mtr's where a router limits its answers; and, for a user
// allowed no ICMP socket at all, its rounds through the helper.

#include "bed_support.h"
#include "cli/command_line.h"
#include "tracing/icmp_network.h"
#include "tracing/socket_network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <optional>

namespace {

struct Monitored {
    int exitCode = -1;
    QString errorLine;
    QJsonObject document;
    QJsonArray hops() const { return document[QStringLiteral("hops")].toArray(); }
    QJsonObject hop(int n) const { return hops()[n - 1].toObject(); }
};

// `hopscan --monitor TARGET ARGUMENTS... --format json -n` over the real probe networks.
Monitored MonitorFromCommandLine(const QString& target, const QStringList& arguments)
{
    const QTemporaryDir dir;
    const std::atomic<bool> abort = false;
    const QStringList all = QStringList{"hopscan", "--monitor", target, "--format", "json", "-n"} + arguments;
    const cli::Finished finished =
        cli::RunCommandLine(all, {tracing::OpenProbeNetwork, dir.filePath(QStringLiteral("cache.dat"))}, abort);
    return {finished.exitCode, finished.errorLine, QJsonDocument::fromJson(finished.output).object()};
}

class MonitorOnBed : public ::testing::Test {
protected:
    const Bed* bed = nullptr;
    std::optional<ScopedBedSwitch> scene;  // held through the uid 65534 run too

    void SetUp() override
    {
        REQUIRE_BED();
        bed = TheBed();
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }
};

struct Path {
    const char* name;
    bool ipv6;
    const char* protocol;
};

const Path kPaths[] = {{"IPv4 UDP", false, "udp"}, {"IPv4 ICMP", false, "icmp"},
                       {"IPv6 UDP", true, "udp"}, {"IPv6 ICMP", true, "icmp"}};

TEST_F(MonitorOnBed, CommandLineWatchesEveryHopInBothProtocolsAndFamilies)
{
    for (const Path& path : kPaths) {
        const auto& hops = path.ipv6 ? bed->hops6 : bed->hops;
        const Monitored run = MonitorFromCommandLine(path.ipv6 ? bed->target6 : bed->target,
                                                     {"--count", "5", "--interval", "0.2", "--protocol", path.protocol});
        EXPECT_EQ(run.exitCode, 0) << path.name << ": " << run.errorLine.toStdString();
        EXPECT_EQ(run.document[QStringLiteral("rounds")].toInt(), 5) << path.name;
        ASSERT_EQ(run.hops().size(), 4) << path.name;
        for (int n = 1; n <= 4; ++n) {
            const QJsonObject hop = run.hop(n);
            EXPECT_EQ(hop[QStringLiteral("address")].toString(), hops[size_t(n - 1)]) << path.name << " hop " << n;
            EXPECT_EQ(hop[QStringLiteral("received")].toInt(), 5) << path.name << " hop " << n;
            EXPECT_TRUE(hop[QStringLiteral("asn")].isNull()) << "AS numbers only when asked for";
        }
    }
}

TEST_F(MonitorOnBed, AsNumbersComeFromTheZoneAndABrokenAnswerLeavesTheCellEmpty)
{
    if (!RunningAsOrdinaryUser()) {
        scene.emplace(QStringList{"asn-dns", "on"}, QStringList{"asn-dns", "off"});
        ASSERT_TRUE(scene->applied());
    }
    for (const bool ipv6 : {false, true}) {
        const Monitored run = MonitorFromCommandLine(ipv6 ? bed->target6 : bed->target,
                                                     {"--count", "3", "--interval", "0.2", "--asn"});
        EXPECT_EQ(run.exitCode, 0) << run.errorLine.toStdString();
        ASSERT_EQ(run.hops().size(), 4);
        EXPECT_EQ(run.hop(1)[QStringLiteral("asn")].toInt(), 64501) << "ipv6 " << ipv6;
        EXPECT_EQ(run.hop(2)[QStringLiteral("asn")].toInt(), 64502) << "the first of two, ipv6 " << ipv6;
        EXPECT_TRUE(run.hop(3)[QStringLiteral("asn")].isNull()) << "a broken answer, ipv6 " << ipv6;
        EXPECT_TRUE(run.hop(4)[QStringLiteral("asn")].isNull()) << "no answer, ipv6 " << ipv6;
    }
}

// mtr's report of `rounds` rounds, one probe per hop each `interval` s, as JSON.
QProcess* StartMtr(const QString& target, int rounds, const QString& interval)
{
    auto* mtr = new QProcess;
    mtr->start(QStringLiteral("mtr"), {"-n", "-j", "-c", QString::number(rounds), "-i", interval, target});
    return mtr;
}

struct Figures {
    double loss = 0, best = 0, avg = 0;
};

Figures MtrFigures(const QJsonObject& hub)
{
    return {hub[QStringLiteral("Loss%")].toDouble(), hub[QStringLiteral("Best")].toDouble(),
            hub[QStringLiteral("Avg")].toDouble()};
}

Figures OurFigures(const QJsonObject& hop)
{
    const QJsonObject rtt = hop[QStringLiteral("rtt_ms")].toObject();
    return {hop[QStringLiteral("loss_percent")].toDouble(), rtt[QStringLiteral("best")].toDouble(),
            rtt[QStringLiteral("avg")].toDouble()};
}

// mtr needs root for a short interval: this comparison runs as root only.
// r2 drops 30% of its answers at random, so each tool's loss over n rounds has
// a standard deviation of sqrt(0.3 * 0.7 / n); their difference, sqrt(2) times
// that. At n = 300 that is 3.74 points, and the 15-point bound lies 4.0 of them
// out: two tools that count alike still fail it with a chance of about 6e-5,
// one run in 16,000. Both run side by side at 0.1 s, about 30 s in all.
TEST(MonitorBesideMtr, AgreesWithMtrAndTellsLimitedLossFromReal)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "mtr's short interval needs root";
    const Bed& bed = *TheBed();
    const ScopedBedSwitch limited({"answer-loss", "r2", "30"}, {"answer-loss", "r2", "0"});
    const ScopedBedSwitch delayed({"delay", "r3", "5"}, {"delay", "r3", "0"});
    ASSERT_TRUE(limited.applied() && delayed.applied());

    constexpr int kRounds = 300;
    const QString interval = QStringLiteral("0.1");
    std::unique_ptr<QProcess> mtr(StartMtr(bed.target, kRounds, interval));
    const Monitored ours =
        MonitorFromCommandLine(bed.target, {"--count", QString::number(kRounds), "--interval", interval, "--protocol", "icmp"});
    ASSERT_TRUE(mtr->waitForFinished(60000)) << "mtr did not end";
    const QJsonArray hubs =
        QJsonDocument::fromJson(mtr->readAllStandardOutput()).object()["report"].toObject()["hubs"].toArray();
    ASSERT_EQ(hubs.size(), 4) << "mtr saw the four hops";
    ASSERT_EQ(ours.hops().size(), 4);

    std::printf("hop  ours loss/best/avg        mtr loss/best/avg\n");
    for (int n = 1; n <= 4; ++n) {
        const Figures our = OurFigures(ours.hop(n));
        const Figures their = MtrFigures(hubs[n - 1].toObject());
        std::printf("%3d  %5.1f%% %6.3f %6.3f     %5.1f%% %6.3f %6.3f\n", n, our.loss, our.best, our.avg, their.loss,
                    their.best, their.avg);
        EXPECT_NEAR(our.best, their.best, 1.0) << "hop " << n;
        EXPECT_NEAR(our.avg, their.avg, 2.0) << "hop " << n;
    }
    EXPECT_NEAR(OurFigures(ours.hop(2)).loss, MtrFigures(hubs[1].toObject()).loss, 15.0);
    EXPECT_TRUE(ours.hop(2)[QStringLiteral("loss_limited")].toBool());
    for (const int n : {3, 4}) {
        EXPECT_EQ(OurFigures(ours.hop(n)).loss, 0) << "hop " << n;
        EXPECT_FALSE(ours.hop(n)[QStringLiteral("loss_limited")].toBool());
    }
}

TEST(MonitorThroughHelper, OrdinaryUserWithThePingRangeClosedMonitorsThroughTheHelper)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "starts the uid 65534 run";
    const ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ASSERT_TRUE(closed.applied());
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("MonitorThroughHelperAsUser.*", log, QStringLiteral(HOPSCAN_PROBE_HELPER)), 0)
        << log.toStdString();
    EXPECT_TRUE(log.contains("[  PASSED  ]")) << log.toStdString();
    EXPECT_FALSE(log.contains("[  SKIPPED ]")) << log.toStdString();
}

// Started as uid 65534 by the test above.
TEST(MonitorThroughHelperAsUser, RoundsReachTheTargetInBothFamilies)
{
    if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from MonitorThroughHelper.*";
    REQUIRE_BED();
    ASSERT_EQ(getuid(), 65534u);
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::string failure;
        const auto network = tracing::OpenIcmpNetwork(QString(TargetOf(family)).toStdString(), failure);
        ASSERT_TRUE(network) << failure;
        ASSERT_EQ(network->path(), tracing::IcmpPath::Helper) << "this user was allowed an ICMP socket";

        const Monitored run = MonitorFromCommandLine(TargetOf(family), {"--count", "3", "--interval", "0.2", "--protocol", "icmp"});
        EXPECT_EQ(run.exitCode, 0) << run.errorLine.toStdString();
        EXPECT_EQ(run.document[QStringLiteral("rounds")].toInt(), 3);
        ASSERT_EQ(run.hops().size(), 4);
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(run.hop(n)[QStringLiteral("address")].toString(), HopOf(family, n)) << "hop " << n;
            EXPECT_EQ(run.hop(n)[QStringLiteral("received")].toInt(), 3) << "hop " << n;
        }
    }
}

}  // namespace
