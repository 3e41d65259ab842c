// TCP probes through real routers to a target whose firewall drops UDP and
// echo requests but takes TCP: in the window and on the command line, as root
// and once more as an ordinary user (while the root run holds the firewall).

#include "../gui/window_fixture.h"
#include "bed_support.h"
#include "cli/command_line.h"
#include "tracing/socket_network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <memory>
#include <utility>

namespace {

constexpr size_t kTcp = 2;  // the window's TCP option
constexpr int kPings = 7;

int Port(const char* variable)
{
    return qEnvironmentVariableIntValue(variable);
}

class TcpOnBed : public WindowFixture {
protected:
    const Bed* bed = nullptr;
    std::unique_ptr<ScopedBedSwitch> firewall;

    void SetUp() override
    {
        REQUIRE_BED();
        bed = TheBed();
        if (!RunningAsOrdinaryUser()) {
            firewall = std::make_unique<ScopedBedSwitch>(QStringList{"firewall", "on"}, QStringList{"firewall", "off"});
            ASSERT_TRUE(firewall->applied());
        }
        WindowFixture::SetUp();
        Open();
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    void Choose(size_t protocol, const QString& target, int port = 80)
    {
        window->opProtocol[protocol]->click();
        window->txtTcpPort->setValue(port);
        window->txtDomain->setText(target);
    }


    // Round trips of the window's multi-ping, in ms, over about `seconds`.
    std::vector<double> MultiPingTimes(int seconds)
    {
        QTimer::singleShot(seconds * 1000 + 500, window.get(), [this] {
            QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
        });
        window->cmdMPing->click();
        std::vector<double> times;
        for (int i = 0; i + 1 < Rows(); ++i)
            if (kTimeText.match(Row(i)[3]).hasMatch()) times.push_back(QString(Row(i)[3]).replace(',', '.').chopped(2).toDouble());
        return times;
    }
};

// The hops and the target, each with its name, then the closing row.
void ExpectNamedRoute(const QStringList& closing, const std::vector<QStringList>& rows,
                      const std::array<QString, 4>& hops, const std::array<QString, 4>& names)
{
    ASSERT_EQ(rows.size(), 5u);
    for (size_t hop = 0; hop < 4; ++hop) ExpectHopRow(rows[hop], int(hop) + 1, hops[hop], names[hop]);
    EXPECT_EQ(rows[4].mid(0, 1), closing);
}

TEST_F(TcpOnBed, WindowTraceReachesTheFirewalledTargetOpenOrClosedWhereUdpCannot)
{
    std::array<QString, 4> names6 = bed->hopNames;
    names6[3] = bed->target6Name;
    struct Case {
        const char* what;
        size_t protocol;
        QString target;
        int port;
        bool reached;
    } cases[] = {
        {"TCP to a listening port", kTcp, bed->targetName, Port("HOPSCAN_BED_TCP_OPEN"), true},
        {"TCP to a closed port (RST)", kTcp, bed->targetName, Port("HOPSCAN_BED_TCP_CLOSED"), true},
        {"TCP over IPv6", kTcp, bed->target6Name, Port("HOPSCAN_BED_TCP_OPEN"), true},
        {"UDP", 0, bed->targetName, 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Choose(c.protocol, c.target, c.port);
        window->cmdTrace->click();
        std::vector<QStringList> rows;
        for (int i = 0; i < Rows(); ++i) rows.push_back(Row(i));
        if (c.reached) {
            const bool v6 = c.target == bed->target6Name;
            ExpectNamedRoute({"Done"}, rows, v6 ? bed->hops6 : bed->hops, v6 ? names6 : bed->hopNames);
        } else {
            ASSERT_GE(Rows(), 4);
            EXPECT_EQ(Row(3)[3], "(no response)");  // the target drops every datagram
            EXPECT_EQ(Row(Rows() - 1)[0], "Host Unreachable!");
        }
        EXPECT_EQ(window->statusPanel("pStatus").text(), "Idle");
    }
}

// A dropped SYN has no answer; a firewall's port unreachable refuses the
// connect as a RST would, but is no answer of the target's.
TEST_F(TcpOnBed, WindowPingOfADroppedOrRejectedPortHasNoResponse)
{
    for (const char* port : {"HOPSCAN_BED_TCP_DROPPED", "HOPSCAN_BED_TCP_REJECTED"}) {
        Choose(kTcp, bed->target, Port(port));
        window->cmdPing->click();
        EXPECT_EQ(window->lblPing->text(), "(no response)") << port;
    }
    Choose(kTcp, bed->target, Port("HOPSCAN_BED_TCP_CLOSED"));
    window->cmdPing->click();
    EXPECT_TRUE(kTimeText.match(window->lblPing->text()).hasMatch()) << window->lblPing->text().toStdString();
}

// traceroute -T needs a raw socket: the comparison is root's; the ordinary
// user's run checks that its pings are answered.
TEST_F(TcpOnBed, WindowPingAndMultiPingAgreeWithTracerouteOnMinima)
{
    // A delay on the way, so that the times compared are more than the machine's own.
    std::unique_ptr<ScopedBedSwitch> delay;
    if (!RunningAsOrdinaryUser()) {
        delay = std::make_unique<ScopedBedSwitch>(QStringList{"delay", "r2", "20"}, QStringList{"delay", "r2", "0"});
        ASSERT_TRUE(delay->applied());
    }
    const int port = Port("HOPSCAN_BED_TCP_OPEN");
    Choose(kTcp, bed->target, port);
    std::vector<double> pings;
    for (int i = 0; i < kPings; ++i) {
        window->cmdPing->click();
        const QString shown = window->lblPing->text();
        ASSERT_TRUE(kTimeText.match(shown).hasMatch()) << shown.toStdString();
        pings.push_back(QString(shown).replace(',', '.').chopped(2).toDouble());
    }
    const std::vector<double> multiPings = MultiPingTimes(3);
    ASSERT_GE(multiPings.size(), 3u);
    if (RunningAsOrdinaryUser()) return;

    QProcess traceroute;
    std::vector<double> reference;
    for (int i = 0; i < kPings; ++i) {
        traceroute.start("traceroute", {"-n", "-T", "-N", "1", "-q", "1", "-f", "4", "-m", "4", "-p",
                                        QString::number(port), bed->target});
        ASSERT_TRUE(traceroute.waitForFinished(10000));
        const QRegularExpressionMatch time =
            QRegularExpression(R"((\d+\.\d+) ms)").match(QString::fromLocal8Bit(traceroute.readAllStandardOutput()));
        if (time.hasMatch()) reference.push_back(time.captured(1).toDouble());
    }
    ASSERT_GE(reference.size(), 3u) << "traceroute -T saw too few answers";
    RecordProperty("ping_min_ms", QString::number(Minimum(pings), 'f', 3).toStdString());
    RecordProperty("mping_min_ms", QString::number(Minimum(multiPings), 'f', 3).toStdString());
    RecordProperty("traceroute_min_ms", QString::number(Minimum(reference), 'f', 3).toStdString());
    EXPECT_GE(Minimum(reference), 20.0);
    EXPECT_NEAR(Minimum(pings), Minimum(reference), 1.0);
    EXPECT_NEAR(Minimum(multiPings), Minimum(reference), 1.0);
}

// The window's Monitor in TCP: rounds fill its table until Stop; the
// firewalled target's row is answered on a listening port, and on a port
// whose SYNs it drops only the routers answer.
TEST_F(TcpOnBed, WindowMonitorFillsItsTableUpToTheFirewalledTarget)
{
    for (const auto& [port, reached] : {std::pair{"HOPSCAN_BED_TCP_OPEN", true}, {"HOPSCAN_BED_TCP_DROPPED", false}}) {
        SCOPED_TRACE(port);
        Choose(kTcp, bed->targetName, Port(port));
        const RouteMonitorWindow& monitor = Monitor(
            [](RouteMonitorWindow& m) {
                if (m.record().rounds() >= 3) m.cmdStop->click();
            },
            15000);
        EXPECT_TRUE(monitor.failure().isEmpty()) << monitor.failure().toStdString();
        EXPECT_EQ(monitor.record().targetAnswered(), reached);
        ASSERT_GE(monitor.lvHops->topLevelItemCount(), 4);
        for (int hop = 1; hop <= 4; ++hop) {
            const QTreeWidgetItem& row = *monitor.lvHops->topLevelItem(hop - 1);
            if (hop == 4 && !reached) {
                EXPECT_EQ(row.text(kHopReceived), "0");
                continue;
            }
            EXPECT_EQ(row.text(kHopAddress), bed->hops[size_t(hop - 1)]) << "hop " << hop;
            EXPECT_GT(row.text(kHopReceived).toInt(), 0) << "hop " << hop;
        }
        if (reached) {
            EXPECT_EQ(monitor.lvHops->topLevelItemCount(), 4);
        }
    }
}

// The command line as the program runs it, with the real probe networks.
class TcpCommandLineOnBed : public TcpOnBed {
protected:
    QTemporaryDir dir;

    cli::Finished Run(const QStringList& arguments)
    {
        const std::atomic<bool> abort = false;
        return cli::RunCommandLine(QStringList{"hopscan"} + arguments,
                                   {tracing::OpenProbeNetwork, dir.filePath(QStringLiteral("cache.dat"))}, abort);
    }
};

std::vector<QStringList> ReportRows(const QByteArray& report)
{
    std::vector<QStringList> rows;
    const QStringList lines = QString::fromLatin1(report).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (const QString& line : lines.mid(5)) rows.push_back(line.split(' ', Qt::SkipEmptyParts));
    return rows;
}

TEST_F(TcpCommandLineOnBed, TraceAndPingsReachTheFirewalledTargetOverTcpOnly)
{
    const QString open = QString::number(Port("HOPSCAN_BED_TCP_OPEN"));
    const QString closed = QString::number(Port("HOPSCAN_BED_TCP_CLOSED"));
    const QString dropped = QString::number(Port("HOPSCAN_BED_TCP_DROPPED"));
    for (const QString& port : {open, closed}) {
        SCOPED_TRACE(port.toStdString());
        const cli::Finished trace = Run({"--trace", bed->targetName, "--protocol", "tcp", "--port", port});
        EXPECT_EQ(trace.exitCode, 0) << trace.errorLine.toStdString();
        EXPECT_TRUE(trace.output.contains("\r\nProtocol: TCP\r\n"));
        std::vector<QStringList> rows = ReportRows(trace.output);
        for (QStringList& row : rows) row = row.mid(0, 3) + QStringList{row.value(3).replace(',', '.')};
        ExpectNamedRoute({"Done"}, rows, bed->hops, bed->hopNames);
    }
    const cli::Finished udp = Run({"--trace", bed->targetName, "--protocol", "udp"});
    EXPECT_EQ(udp.exitCode, 1);
    EXPECT_TRUE(udp.output.contains("Host Unreachable!"));

    const cli::Finished answered = Run({"--mping", bed->target, "--protocol", "tcp", "--port", open, "--count", "2", "-n"});
    EXPECT_EQ(answered.exitCode, 0);
    const cli::Finished silent = Run({"--ping", bed->target, "--protocol", "tcp", "--port", dropped, "-n"});
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_TRUE(silent.output.contains("(no response)")) << silent.output.toStdString();

    // The firewall's unreachable is its answer: the trace ends there, not "Done".
    const cli::Finished rejected = Run({"--trace", bed->target, "--protocol", "tcp", "--port",
                                        QString::number(Port("HOPSCAN_BED_TCP_REJECTED")), "-n"});
    EXPECT_EQ(rejected.exitCode, 1);
    const std::vector<QStringList> rows = ReportRows(rejected.output);
    ASSERT_EQ(rows.size(), 5u) << rejected.output.toStdString();
    EXPECT_EQ(rows[3].value(1), bed->target);
    EXPECT_EQ(rows[4].value(0), "Host");  // "Host Unreachable!"
}

// The monitor's rounds reach the firewalled target in TCP, on a listening
// port or a closed one, and never on a port whose SYNs it drops nor in UDP;
// the routers answer every round either way.
TEST_F(TcpCommandLineOnBed, MonitorReachesTheFirewalledTargetOverTcpOnly)
{
    struct Case {
        const char* what;
        QStringList protocol;
        bool reached;
    } cases[] = {
        {"TCP to a listening port", {"tcp", "--port", QString::number(Port("HOPSCAN_BED_TCP_OPEN"))}, true},
        {"TCP to a closed port (RST)", {"tcp", "--port", QString::number(Port("HOPSCAN_BED_TCP_CLOSED"))}, true},
        {"TCP to a dropped port", {"tcp", "--port", QString::number(Port("HOPSCAN_BED_TCP_DROPPED"))}, false},
        {"UDP", {"udp"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cli::Finished run = Run(QStringList{"--monitor", bed->target, "--count", "3", "--interval", "0.2",
                                                  "--format", "json", "-n", "--protocol"} + c.protocol);
        EXPECT_EQ(run.exitCode, c.reached ? 0 : 1) << run.errorLine.toStdString();
        const QJsonArray hops = QJsonDocument::fromJson(run.output).object()[QStringLiteral("hops")].toArray();
        ASSERT_GE(hops.size(), 4) << run.output.toStdString();
        if (c.reached) {
            EXPECT_EQ(hops.size(), 4);
        }
        for (int n = 1; n <= 4; ++n) {
            const QJsonObject hop = hops[n - 1].toObject();
            if (n < 4) {
                EXPECT_EQ(hop[QStringLiteral("address")].toString(), bed->hops[size_t(n - 1)]) << "hop " << n;
                EXPECT_EQ(hop[QStringLiteral("loss_percent")].toDouble(), 0) << "router at hop " << n;
            } else if (c.reached) {
                EXPECT_EQ(hop[QStringLiteral("address")].toString(), bed->target);
                EXPECT_GT(hop[QStringLiteral("received")].toInt(), 0);
            } else {
                EXPECT_EQ(hop[QStringLiteral("received")].toInt(), 0);
            }
        }
    }
}

}  // namespace
