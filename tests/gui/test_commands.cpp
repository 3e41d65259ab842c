// The window's commands end to end on a scripted network: names, ICMP echoes
// and UDP probes answer from tables, nothing leaves the machine.
#include "../unit/scripted_icmp.h"
#include "../unit/test_udp_network.h"
#include "platform/clipboard.h"
#include "platform/file_dialog.h"
#include "window/ping_monitor.h"
#include "window_fixture.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTime>
#include <QTimer>
#include <cerrno>

namespace {

constexpr const char* kTarget = "192.0.2.10";
constexpr const char* kRouter = "192.0.2.1";

// What the window showed at one moment of a command.
struct Snapshot {
    bool commandsEnabled;
    bool closeCancels;
    bool probeRunning;
    bool multiPingRunning;
    QString status;
    QString listTitle;
    QString firstHeader;
};

class CommandsTest : public WindowFixture {
protected:
    ScriptedNameService dns;
    ScriptedUdpNetwork udp;
    ScriptedIcmp icmpNet;
    QTimer clockTicks;  // moves the scripted clock on while the window waits
    std::vector<Snapshot> seen;

    void SetUp() override
    {
        WindowFixture::SetUp();
        dns.add("target.test", kTarget);
        dns.add("r1.test", kRouter);
        QObject::connect(&clockTicks, &QTimer::timeout, [this] { udp.nowSeconds += 0.25; });
        clockTicks.start(5);
        Open();
    }

    void Choose(int protocol, const char* target)
    {
        window->opProtocol[size_t(protocol)]->click();
        window->txtDomain->setText(target);
    }

    Snapshot Now() const
    {
        const frmMain& w = *window;
        return {w.cmdTrace->isEnabled() && w.cmdPing->isEnabled() && w.cmdMPing->isEnabled() &&
                    w.cmdSave->isEnabled() && w.cmdClose->isEnabled(),
                w.CloseHasCancelRole(),
                w.flags.probeRunning,
                w.flags.multiPingRunning,
                const_cast<frmMain&>(w).statusPanel("pStatus").text(),
                w.lblTraceMPing->text(),
                w.lvTrace->headerItem()->text(0)};
    }

    QStringList Row(int i) const
    {
        QStringList cells;
        for (int c = 0; c < 4; ++c) cells << window->lvTrace->topLevelItem(i)->text(c);
        return cells;
    }
    int Rows() const { return window->lvTrace->topLevelItemCount(); }
    QString LastFirstCell() const { return Row(Rows() - 1)[0]; }
    QColor RowColour(int i) const { return window->lvTrace->topLevelItem(i)->foreground(3).color(); }

    // Keys go where the focus is, as the user's would.
    void EscapeNow()
    {
        QWidget* focus = window->focusWidget();
        QTest::keyClick(focus ? focus : window.get(), Qt::Key_Escape);
    }

    // ICMP: the router answers TTL 1, the target from TTL 2 on.
    void IcmpRouteToTarget()
    {
        icmpNet.answer = [](size_t, uint8_t ttl) {
            if (ttl == 1) return ScriptedIcmp::Answer{Ipv4(kRouter), 12, icmp::IP_TTL_EXPIRED_TRANSIT};
            return ScriptedIcmp::Answer{Ipv4(kTarget), 250, icmp::IP_SUCCESS};
        };
    }
    // UDP: the router answers TTL 1, the target's closed port from TTL 2 on.
    void UdpRouteToTarget()
    {
        udp.route = [](int ttl) -> std::optional<ScriptedUdpNetwork::Answer> {
            if (ttl == 1) return ScriptedUdpNetwork::Answer{Ipv4(kRouter), 20};
            return ScriptedUdpNetwork::Answer{Ipv4(kTarget), 250, packet::kIcmpDestinationUnreachable, 3};
        };
    }
};

TEST_F(CommandsTest, IcmpTraceShowsTheRouteAndGivesTheWindowBack)
{
    Choose(1, "target.test");
    IcmpRouteToTarget();
    icmpNet.during = [this](size_t) { seen.push_back(Now()); };

    window->cmdTrace->click();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].commandsEnabled);
    EXPECT_FALSE(seen[0].closeCancels);
    EXPECT_TRUE(seen[0].probeRunning);
    EXPECT_EQ(seen[0].status, "Performing Traceroute... (press ESC to abort)");
    EXPECT_EQ(seen[0].listTitle, "Trace Route");
    EXPECT_EQ(seen[0].firstHeader, "Hop");

    ASSERT_EQ(Rows(), 3);
    const QString point = QLocale::system().decimalPoint();
    EXPECT_EQ(Row(0), (QStringList{"1", kRouter, "r1.test", "12" + point + "00ms"}));
    EXPECT_EQ(Row(1), (QStringList{"2", kTarget, "target.test", "250" + point + "00ms"}));
    EXPECT_EQ(Row(2), (QStringList{"Done", " ", "", " "}));
    EXPECT_EQ(RowColour(0), QColor(0, 160, 0));
    EXPECT_EQ(RowColour(1), QColor(0, 0, 180));

    const Snapshot after = Now();
    EXPECT_TRUE(after.commandsEnabled);
    EXPECT_TRUE(after.closeCancels);
    EXPECT_FALSE(after.probeRunning);
    EXPECT_EQ(after.status, "Idle");
    EXPECT_EQ(window->txtIP->text(), kTarget);
    EXPECT_EQ(window->lblResult->text(), "IP Address");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kTarget);
    EXPECT_EQ(window->targetHostName, "target.test");
}

TEST_F(CommandsTest, UdpTraceShowsTheRoute)
{
    Choose(0, "target.test");
    UdpRouteToTarget();
    window->cmdTrace->click();
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(Row(0).mid(0, 3), (QStringList{"1", kRouter, "r1.test"}));
    EXPECT_EQ(Row(1).mid(0, 3), (QStringList{"2", kTarget, "target.test"}));
    EXPECT_EQ(RowColour(1), QColor(0, 0, 180));
    EXPECT_EQ(LastFirstCell(), "Done");
    EXPECT_EQ(Now().status, "Idle");
}

TEST_F(CommandsTest, EscapeDuringATraceAbortsAfterTheHopWithoutClosing)
{
    Choose(1, "target.test");
    icmpNet.answer = [](size_t, uint8_t ttl) {
        return ScriptedIcmp::Answer{Ipv4(kRouter) + (uint32_t(ttl) << 24), 5, icmp::IP_TTL_EXPIRED_TRANSIT};
    };
    icmpNet.during = [this](size_t n) {
        if (n == 1) {
            EscapeNow();
        }
    };
    window->cmdTrace->click();
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(Row(1)[0], "2");
    EXPECT_EQ(LastFirstCell(), "Aborted!");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(Now().commandsEnabled);
}

TEST_F(CommandsTest, CloseDuringATraceWaitsForItsEnd)
{
    Choose(1, "target.test");
    IcmpRouteToTarget();
    icmpNet.answer = [](size_t, uint8_t) { return ScriptedIcmp::Answer{Ipv4(kRouter), 5}; };
    icmpNet.during = [this](size_t n) {
        if (n == 0) {
            EXPECT_FALSE(window->close());
        }
    };
    window->cmdTrace->click();
    EXPECT_EQ(LastFirstCell(), "Aborted!");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
    EXPECT_EQ(Stored("DomainName").toString(), "target.test");
    EXPECT_EQ(Stored("Protocol").toString(), "0");
    EXPECT_GT(QFile(cachePath()).size(), 0);
}

TEST_F(CommandsTest, CloseBeforeTheTraceBeginsEndsTheCommand)
{
    Choose(1, "target.test");
    IcmpRouteToTarget();
    // Handled by the first event pump of the target lookup, while nothing is busy yet.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    window->cmdTrace->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(icmpNet.echoes.empty());
    EXPECT_EQ(Rows(), 0);
}

TEST_F(CommandsTest, UnresolvedTargetLeavesTheListAlone)
{
    Choose(1, "target.test");
    IcmpRouteToTarget();
    window->cmdTrace->click();
    const int rowsBefore = Rows();
    window->txtDomain->setText("nowhere.test");
    window->cmdTrace->click();
    EXPECT_EQ(Rows(), rowsBefore);
    EXPECT_EQ(window->txtIP->text(), "(Unable to resolve domain name)");
    EXPECT_TRUE(Now().commandsEnabled);
    EXPECT_TRUE(Now().closeCancels);
    EXPECT_EQ(Now().status, "Idle");
}

TEST_F(CommandsTest, AddressWhoseNameDoesNotResolveForward)
{
    dns.names[Ipv4("192.0.2.50")] = "ghost.test";  // a reverse entry and no forward one
    for (int protocol : {0, 1}) {
        Choose(protocol, "192.0.2.50");
        icmpNet.answer = [](size_t, uint8_t) { return ScriptedIcmp::Answer{Ipv4("192.0.2.50"), 3}; };
        window->cmdTrace->click();
        EXPECT_EQ(window->txtIP->text(), "ghost.test");
        if (protocol == 0) {
            ASSERT_EQ(Rows(), 1);
            EXPECT_EQ(Row(0)[0], "ERROR!");
        } else {
            ASSERT_EQ(Rows(), 2);
            EXPECT_EQ(Row(0).mid(0, 3), (QStringList{"1", "192.0.2.50", "ghost.test"}));
            EXPECT_EQ(LastFirstCell(), "Done");
        }
    }
}

TEST_F(CommandsTest, PingShowsOneTimeInEitherProtocol)
{
    UdpRouteToTarget();
    IcmpRouteToTarget();
    struct Case {
        int protocol;
        std::function<void()> network;
        const char* shown;
        bool statusExplains;
    } cases[] = {
        {1, [] {}, "250.00ms", false},
        {1, [this] { icmpNet.answer = [](size_t, uint8_t) { return ScriptedIcmp::Answer{}; }; }, "(no response)", false},
        {1,
         [this] {
             icmpNet.answer = [](size_t, uint8_t) {
                 return ScriptedIcmp::Answer{Ipv4(kRouter), 12, icmp::IP_TTL_EXPIRED_TRANSIT};
             };
         },
         "(no response)",
         false},
        {1, [this] { icmpNet.refuseHandles = true; }, "(probe failed)", true},
        {0, [] {}, "250.00ms", false},
        {0, [this] { udp.route = [](int) { return std::nullopt; }; }, "(no response)", false},
        {0, [this] { udp.failingSetUpCall = 1; }, "(probe failed)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        udp.setUpCalls = 0;
        c.network();
        Choose(c.protocol, "target.test");
        window->lvTrace->setFocus();
        window->cmdPing->click();
        EXPECT_EQ(window->lblPing->text(), c.shown);
        if (c.statusExplains)
            EXPECT_NE(Now().status, "Idle");
        else
            EXPECT_EQ(Now().status, "Idle");
        EXPECT_EQ(QApplication::focusWidget(), window->txtDomain);
        UdpRouteToTarget();
        IcmpRouteToTarget();
        icmpNet.refuseHandles = false;
        udp.failingSetUpCall = 0;
    }
}

// The time of day a row shows, read as hours, minutes and seconds (with an
// AM/PM marker where the locale writes one); invalid when it is no time.
QTime ShownTimeOfDay(const QString& text)
{
    static const QRegularExpression pattern(R"(^(\d{1,2}):(\d{2}):(\d{2})(?:\s*([AaPp])[Mm])?$)");
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return {};
    int hour = match.captured(1).toInt();
    if (!match.captured(4).isEmpty()) hour = hour % 12 + (match.captured(4).toUpper() == "P" ? 12 : 0);
    return QTime(hour, match.captured(2).toInt(), match.captured(3).toInt());
}

TEST_F(CommandsTest, MultiPingListsEveryPingUntilEscape)
{
    Choose(1, "target.test");
    icmpNet.answer = [](size_t n, uint8_t) {
        if (n == 1) return ScriptedIcmp::Answer{};  // one lost echo
        if (n == 2) return ScriptedIcmp::Answer{Ipv4(kRouter), 12, icmp::IP_TTL_EXPIRED_TRANSIT};
        return ScriptedIcmp::Answer{Ipv4(kTarget), 30};
    };
    std::vector<QTime> pingedAt;
    icmpNet.during = [&](size_t n) {
        seen.push_back(Now());
        pingedAt.push_back(QTime::currentTime());
        if (n == 3) QTimer::singleShot(0, window.get(), [this] { EscapeNow(); });  // during the wait
    };
    window->cmdMPing->click();

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen[0].commandsEnabled);
    EXPECT_FALSE(seen[0].closeCancels);
    EXPECT_TRUE(seen[0].multiPingRunning);
    EXPECT_EQ(seen[0].status, "Pinging... (press ESC to abort)");
    EXPECT_EQ(seen[0].listTitle, "Multi Ping");
    EXPECT_EQ(seen[0].firstHeader, "Time");

    ASSERT_EQ(Rows(), 5);
    const char* shown[] = {"30.00ms", "(no response)", "(no response)", "30.00ms"};
    const QColor colours[] = {{0, 160, 0}, {180, 0, 0}, {180, 0, 0}, {0, 160, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const QStringList row = Row(i);
        const QTime time = ShownTimeOfDay(row[0]);
        ASSERT_TRUE(time.isValid()) << row[0].toStdString();
        EXPECT_LE(std::abs(time.secsTo(pingedAt[size_t(i)])), 1);
        // A time of day that begins with the hour 0 reads as no hop: no host name.
        const QString host = row[0].section(':', 0, 0).toInt() > 0 ? "target.test" : "";
        EXPECT_EQ(row.mid(1), (QStringList{kTarget, host, shown[i]}));
        EXPECT_EQ(RowColour(i), colours[i]);
    }
    EXPECT_EQ(Row(4), (QStringList{"Done", " ", "", " "}));
    EXPECT_EQ(window->lblPing->text(), "30.00ms");
    EXPECT_FALSE(Now().multiPingRunning);
    EXPECT_TRUE(Now().commandsEnabled);
    EXPECT_TRUE(Now().closeCancels);
    EXPECT_EQ(Now().status, "Idle");
    EXPECT_TRUE(window->isVisible());
}

TEST_F(CommandsTest, MultiPingWithoutProbesSaysWhy)
{
    Choose(0, "target.test");
    udp.failingSetUpCall = 1;
    udp.onSend = nullptr;
    QTimer::singleShot(300, window.get(), [this] { EscapeNow(); });
    window->cmdMPing->click();
    ASSERT_GE(Rows(), 2);
    EXPECT_EQ(Row(0)[3], "(probe failed)");
    EXPECT_EQ(RowColour(0), QColor(180, 0, 0));
    EXPECT_NE(Now().status, "Idle");
    EXPECT_FALSE(Now().status.isEmpty());
}

// A probe that could not be sent (no route to the host) is a failed probe,
// never a loss, in either protocol: its row says so, the statistics count it
// apart, the status bar gives the reason, and a trace ends in ERROR! with it.
TEST_F(CommandsTest, ProbesThatCannotBeSentAreFailedProbesWithTheirReason)
{
    udp.sendError = EHOSTUNREACH;
    icmpNet.answer = [](size_t, uint8_t) {
        icmp::NoteEchoFailure("Could not send the echo: No route to host.");
        return ScriptedIcmp::Answer{0, 0, icmp::IP_GENERAL_FAILURE};
    };
    const char* reasons[] = {"Could not send the probe: No route to host.",
                             "Could not send the echo: No route to host."};
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Choose(protocol, "target.test");
        QTimer::singleShot(300, window.get(), [this] { EscapeNow(); });
        window->cmdMPing->click();
        ASSERT_GE(Rows(), 3);
        for (int i = 0; i + 1 < Rows(); ++i) EXPECT_EQ(Row(i)[3], "(probe failed)") << i;
        EXPECT_EQ(LastFirstCell(), "Done");
        const PingStatistics& statistics = window->pingMonitor->series().statistics();
        EXPECT_EQ(statistics.failed(), Rows() - 1);
        EXPECT_EQ(statistics.sent(), 0);
        EXPECT_EQ(statistics.lost(), 0);
        EXPECT_EQ(Now().status, reasons[protocol]);

        window->cmdPing->click();
        EXPECT_EQ(window->lblPing->text(), "(probe failed)");
        EXPECT_EQ(Now().status, reasons[protocol]);

        window->cmdTrace->click();
        ASSERT_EQ(Rows(), 1);
        EXPECT_EQ(LastFirstCell(), "ERROR!");
        EXPECT_EQ(Now().status, reasons[protocol]);
    }
}

TEST_F(CommandsTest, CloseDuringMultiPingEndsItThenCloses)
{
    Choose(0, "target.test");
    UdpRouteToTarget();
    udp.onSend = [this](int) {
        if (udp.sent.size() == 2) QTimer::singleShot(0, window.get(), [this] { window->close(); });
    };
    window->cmdMPing->click();
    EXPECT_EQ(LastFirstCell(), "Done");
    EXPECT_EQ(Rows(), 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
    EXPECT_EQ(Stored("Protocol").toString(), "1");
}

TEST_F(CommandsTest, SaveWritesTheListUnderItsTitle)
{
    Choose(1, "target.test");
    IcmpRouteToTarget();
    window->cmdTrace->click();
    const QString path = dir.filePath("route.txt");
    QString title;
    platform::SetSaveFileChooser([&](const platform::SaveDialogRequest& request) {
        title = request.title;
        return path;
    });
    window->cmdSave->click();
    platform::SetSaveFileChooser({});
    EXPECT_EQ(title, "Save Trace Route Results");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("Trace Route generated by Hopscan\r\n\r\nHost: target.test\r\nIP: 192.0.2.10\r\n"));
    EXPECT_TRUE(text.contains("r1.test"));
}

}  // namespace
