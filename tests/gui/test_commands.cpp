// The window's commands end to end on a simulated network: names answer
// from tables, probes from simulated routes, nothing leaves the machine.
#include "platform/gui/clipboard.h"
#include "platform/gui/file_dialog.h"
#include "window/saved_results.h"
#include "simulated_probes.h"
#include "window/ping_monitor.h"
#include "window_fixture.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTime>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

namespace {

constexpr const char* kTarget = "192.0.2.10";
constexpr const char* kRouter = "192.0.2.1";
// The time cell's colour on rows for lost probes, silent hops and probes that could not be made.
const QColor kLostColour(180, 0, 0);

// What the window showed at one moment of a command.
struct Snapshot {
    // True only while all six command buttons are enabled at once.
    bool commandsEnabled;
    // Whether Close has its cancel role; the tests expect it off during a command and back on
    // afterwards.
    bool closeCancels;
    bool probeRunning;
    bool multiPingRunning;
    QString status;
    QString listTitle;
    QString firstHeader;
};

// Each test gets an opened window whose names come from `dns` and `probes`, whose monotonic clock
// is a counter moved by a timer, and whose probe network is simulated.
class CommandsTest : public WindowFixture {
protected:
    ScriptedNameService dns;
    SimulatedProbes probes;
    // Seconds the fake monotonic clock reads. It gains 0.25 on every 5 ms tick, so it runs about
    // 50 times faster than real time while events are pumped.
    double clockSeconds = 5000;
    QTimer clockTicks;  // moves the monotonic clock on while the window waits between pings
    // Snapshots taken by row callbacks while a command is still running.
    std::vector<Snapshot> seen;

    void SetUp() override
    {
        WindowFixture::SetUp();
        dns.add("target.test", kTarget);
        dns.add("r1.test", kRouter);
        probes.SetName(kTarget, "target.test");
        probes.SetName(kRouter, "r1.test");
        platform::SetMonotonicClock([this] { return clockSeconds; });
        QObject::connect(&clockTicks, &QTimer::timeout, [this] { clockSeconds += 0.25; });
        // A QTimer fires only while an event loop runs, so the clock moves during the event pumps
        // a command runs.
        clockTicks.start(5);
        Open();
        // The seams belong to the window, so they can be installed only after Open has made it.
        probes.Install(*window);
    }

    // Restores the default clock with an empty function so no later test reads this fixture's
    // counter.
    void TearDown() override { platform::SetMonotonicClock({}); }

    // Buttons as the tests use them: 0 is UDP, 1 ICMP and 2 TCP.
    void Choose(int protocol, const char* target)
    {
        window->opProtocol[size_t(protocol)]->click();
        window->txtDomain->setText(target);
    }

    Snapshot Now() const
    {
        // statusPanel is reached through a const_cast below because it is called on a non-const
        // window.
        const frmMain& w = *window;
        return {w.cmdTrace->isEnabled() && w.cmdPing->isEnabled() && w.cmdMPing->isEnabled() &&
                    w.cmdMonitor->isEnabled() && w.cmdSave->isEnabled() && w.cmdClose->isEnabled(),
                w.CloseHasCancelRole(),
                w.flags.probeRunning,
                w.flags.multiPingRunning,
                const_cast<frmMain&>(w).statusPanel("pStatus").text(),
                w.lblTraceMPing->text(),
                w.lvTrace->headerItem()->text(0)};
    }

    // Calls `act` on the GUI thread each time a row is added, with the number of rows.
    QMetaObject::Connection WhenRowsAdded(std::function<void(int rows)> act)
    {
        // The window is the receiver, so the connection goes with it. Rows() counts the list after
        // the insert, closing row included.
        return QObject::connect(window->lvTrace->model(), &QAbstractItemModel::rowsInserted, window.get(),
                         [this, act] { act(Rows()); });
    }

    QString LastFirstCell() const { return Row(Rows() - 1)[0]; }
    // Column 3 holds the time, and its foreground colour is the time's colour band.
    QColor RowColour(int i) const { return window->lvTrace->topLevelItem(i)->foreground(3).color(); }

    // Keys go where the focus is, as the user's would.
    void EscapeNow()
    {
        QWidget* focus = window->focusWidget();
        // With no focus widget the key goes to the window itself.
        QTest::keyClick(focus ? focus : window.get(), Qt::Key_Escape);
    }
    void EscapeSoon()
    {
        // A zero timer sends the key from a later pass of the command's event pump, instead of
        // from inside the row callback that asked for it.
        QTimer::singleShot(0, window.get(), [this] { EscapeNow(); });
    }

    static SimulatedRoute ToTarget(double targetDelayMs)
    {
        // No routers: the target answers from TTL 1, so a trace ends at hop 1.
        return RouteThrough({}, kTarget, targetDelayMs);
    }
    // The router answers TTL 1 in 12 ms, the target from TTL 2 on in 250 ms.
    static SimulatedRoute ViaRouter() { return RouteThrough({{kRouter, 12}}, kTarget, 250); }
    // An echo with the default TTL of 64 expires on the way: a router answers it.
    static SimulatedRoute ExpiringOnTheWay()
    {
        // Sixty-four routers, each answering in 12 ms: an echo with TTL 64 expires at the last of
        // them and never reaches the target.
        return RouteThrough(std::vector<std::pair<QString, double>>(64, {kRouter, 12}), kTarget, 30);
    }
    static SimulatedRoute SilentTarget()
    {
        SimulatedRoute route = ToTarget(30);
        // The target never answers, so each probe to it waits its full time out.
        route.behaviour = TargetBehaviour::Silent;
        return route;
    }
    static SimulatedRoute Unsendable(const QString& why)
    {
        SimulatedRoute route = ToTarget(30);
        // A non-empty sendFailure makes sending to the target fail; the tests expect this text in
        // the status bar.
        route.target.sendFailure = why;
        return route;
    }
};

TEST_F(CommandsTest, IcmpTraceShowsTheRouteAndGivesTheWindowBack)
{
    Choose(1, "target.test");
    probes.SetRoute(ViaRouter());
    WhenRowsAdded([this](int rows) {
        // Only the first row is snapshotted: that shows the window mid-trace, before the closing
        // row arrives.
        if (rows == 1) seen.push_back(Now());
    });

    // click returns once the whole command has run, because the trace runs inside the window's own
    // event pump. Everything below reads the finished state.
    window->cmdTrace->click();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].commandsEnabled);
    EXPECT_FALSE(seen[0].closeCancels);
    EXPECT_TRUE(seen[0].probeRunning);
    EXPECT_EQ(seen[0].status, "Performing Traceroute... (press ESC to abort)");
    EXPECT_EQ(seen[0].listTitle, "Trace Route");
    EXPECT_EQ(seen[0].firstHeader, "Hop");

    // Two hops, router then target, and the closing row.
    ASSERT_EQ(Rows(), 3);
    const QString point = QLocale::system().decimalPoint();
    // ICMP times are whole milliseconds written with the system's decimal point: 12 shows as 12,
    // the point, then 00ms.
    EXPECT_EQ(Row(0), (QStringList{"1", kRouter, "r1.test", "12" + point + "00ms"}));
    EXPECT_EQ(Row(1), (QStringList{"2", kTarget, "target.test", "250" + point + "00ms"}));
    EXPECT_EQ(Row(2), (QStringList{"Done", " ", "", " "}));
    // Colour bands by time: 12 ms is green, 250 ms is blue.
    EXPECT_EQ(RowColour(0), QColor(0, 160, 0));
    EXPECT_EQ(RowColour(1), QColor(0, 0, 180));
    ASSERT_EQ(probes.openings().size(), 1u);
    EXPECT_EQ(probes.openings()[0].protocol, tracing::Protocol::Icmp);
    EXPECT_EQ(probes.openings()[0].target, kTarget);

    const Snapshot after = Now();
    EXPECT_TRUE(after.commandsEnabled);
    EXPECT_TRUE(after.closeCancels);
    EXPECT_FALSE(after.probeRunning);
    EXPECT_EQ(after.status, "Idle");
    // After the trace, the resolved address fills the result box and the clipboard, and the
    // target's name is kept.
    EXPECT_EQ(window->txtIP->text(), kTarget);
    EXPECT_EQ(window->lblResult->text(), "IP Address");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kTarget);
    EXPECT_EQ(window->targetHostName, "target.test");
}

// A silent router gives one row and the trace goes on past it, in either
// protocol: the old trace ended at it ("Host Unreachable!" for UDP, a wait of
// four tries for ICMP).
TEST_F(CommandsTest, TcpTraceConnectsToThePortShownAndStampsItsRows)
{
    Choose(2, "target.test");
    // The port box's value reaches the opened network as tcpPort.
    window->txtTcpPort->setValue(8080);
    probes.SetRoute(ViaRouter());

    window->cmdTrace->click();

    ASSERT_EQ(probes.openings().size(), 1u);
    EXPECT_EQ(probes.openings()[0].protocol, tracing::Protocol::Tcp);
    EXPECT_EQ(probes.openings()[0].tcpPort, 8080);
    ASSERT_EQ(Rows(), 3);
    const QString point = QLocale::system().decimalPoint();
    EXPECT_EQ(Row(1), (QStringList{"2", kTarget, "target.test", "250" + point + "00ms"}));
    EXPECT_EQ(LastFirstCell(), "Done");
    // Every row, the closing Done row too, carries the TCP stamp.
    for (int row = 0; row < Rows(); ++row)
        EXPECT_EQ(RowStampOf(*window->lvTrace->topLevelItem(row)).protocol, "TCP") << row;
    // The saved-results report built from the list names the protocol on a CRLF-ended line.
    const QString report = BuildResultsReport({window->lblTraceMPing->text(), *window->lvTrace,
                                               window->targetHostName, window->targetAddress});
    EXPECT_TRUE(report.contains("Protocol: TCP\r\n")) << report.toStdString();
}

TEST_F(CommandsTest, SilentHopGivesAStarRowAndTheTraceGoesOn)
{
    // The empty address makes hop 2 silent, so the target becomes hop 3.
    probes.SetRoute(RouteThrough({{kRouter, 20}, {"", 0}}, kTarget, 250.5));
    const QString point = QLocale::system().decimalPoint();
    // UDP keeps two decimals with a "." whatever the locale, so 250.5 shows as 250.50ms. ICMP cuts
    // to whole milliseconds and uses the locale's point.
    const struct {
        int protocol;
        QString targetTime;
    } cases[] = {{0, "250.50ms"}, {1, "250" + point + "00ms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Choose(c.protocol, "target.test");
        window->cmdTrace->click();
        ASSERT_EQ(Rows(), 4);
        EXPECT_EQ(Row(0).mid(0, 3), (QStringList{"1", kRouter, "r1.test"}));
        // A silent hop: star address, empty host cell, and "(no response)" in the lost colour.
        EXPECT_EQ(Row(1), (QStringList{"2", "*", "", "(no response)"}));
        EXPECT_EQ(RowColour(1), kLostColour);
        EXPECT_EQ(Row(2), (QStringList{"3", kTarget, "target.test", c.targetTime}));
        EXPECT_EQ(RowColour(2), QColor(0, 0, 180));
        EXPECT_EQ(LastFirstCell(), "Done");
        EXPECT_EQ(Now().status, "Idle");
    }
}

TEST_F(CommandsTest, CloseBeforeTheTraceBeginsEndsTheCommand)
{
    Choose(1, "target.test");
    probes.SetRoute(ViaRouter());
    // Handled by the first event pump of the target lookup, while nothing is busy yet.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    window->cmdTrace->click();
    // The close ended the command before any network was opened or any row written.
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(probes.openings().empty());
    EXPECT_EQ(Rows(), 0);
}

TEST_F(CommandsTest, UnresolvedTargetLeavesTheListAlone)
{
    Choose(1, "target.test");
    probes.SetRoute(ViaRouter());
    window->cmdTrace->click();
    // Rows from the first trace; a target that cannot be resolved must leave them in place.
    const int rowsBefore = Rows();
    window->txtDomain->setText("nowhere.test");
    window->cmdTrace->click();
    EXPECT_EQ(Rows(), rowsBefore);
    EXPECT_EQ(window->txtIP->text(), "(Unable to resolve domain name)");
    EXPECT_TRUE(Now().commandsEnabled);
    EXPECT_TRUE(Now().closeCancels);
    EXPECT_EQ(Now().status, "Idle");
}

// Both protocols probe the address, never the name: a UDP trace once ended in
// ERROR! when the reverse name had no forward entry.
TEST_F(CommandsTest, AddressWhoseNameDoesNotResolveForward)
{
    // A reverse entry only: a forward lookup of ghost.test finds nothing.
    dns.names[Ipv4("192.0.2.50")] = "ghost.test";  // a reverse entry and no forward one
    probes.SetName("192.0.2.50", "ghost.test");
    probes.SetRoute(RouteThrough({}, "192.0.2.50", 3));
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol);
        Choose(protocol, "192.0.2.50");
        window->cmdTrace->click();
        // An address typed in shows its reverse name in the result box.
        EXPECT_EQ(window->txtIP->text(), "ghost.test");
        ASSERT_EQ(Rows(), 2);
        EXPECT_EQ(Row(0).mid(0, 3), (QStringList{"1", "192.0.2.50", "ghost.test"}));
        EXPECT_EQ(LastFirstCell(), "Done");
        // The probes went to the typed address, not to the name found for it.
        EXPECT_EQ(probes.openings().back().target, "192.0.2.50");
    }
}

// A typed address without a reverse name says so and is probed all the same;
// the clipboard keeps what it held.
TEST_F(CommandsTest, AddressWithoutAReverseNameIsStillProbed)
{
    constexpr const char* kNameless = "192.0.2.77";
    probes.SetRoute(RouteThrough({{kRouter, 12}}, kNameless, 40));
    const std::function<void()> commands[] = {[this] { window->cmdTrace->click(); },
                                              [this] { window->cmdPing->click(); }};
    for (int protocol : {0, 1}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(protocol);
            // Preset so the test can see that the command left the clipboard alone.
            QGuiApplication::clipboard()->setText("untouched");
            const size_t openedBefore = probes.openings().size();
            Choose(protocol, kNameless);
            command();
            EXPECT_EQ(window->txtIP->text(), "(Unable to reverse lookup IP address)");
            EXPECT_EQ(window->lblResult->text(), "Host Name");
            EXPECT_EQ(window->targetAddress, kNameless);
            EXPECT_EQ(window->targetHostName, "");
            EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
            // Each command opens exactly one network, aimed at the typed address.
            ASSERT_EQ(probes.openings().size(), openedBefore + 1);
            EXPECT_EQ(probes.openings().back().target, kNameless);
        }
        // Ping ran last in the inner loop, so the ping label keeps its 40 ms time.
        EXPECT_EQ(window->lblPing->text(), "40.00ms");
        window->cmdTrace->click();
        ASSERT_EQ(Rows(), 3);
        // The simulated name lookup answers "*" for an address missing from its table, and that
        // fills hop 2's host cell.
        EXPECT_EQ(Row(1).mid(0, 3), (QStringList{"2", kNameless, "*"}));
        EXPECT_EQ(LastFirstCell(), "Done");
    }
}

TEST_F(CommandsTest, PingShowsOneTimeInEitherProtocol)
{
    // ICMP times are cut to whole milliseconds, so 250.7 shows as 250.00ms, while UDP and TCP keep
    // two decimals (250.25ms). A route of nullopt makes the opening fail with the default failure
    // text.
    struct Case {
        const char* what;
        int protocol;
        std::optional<SimulatedRoute> route;
        const char* shown;
        bool statusExplains;
    } cases[] = {
        {"echo reply", 1, ToTarget(250.7), "250.00ms", false},
        {"no echo reply", 1, SilentTarget(), "(no response)", false},
        {"a router's time exceeded", 1, ExpiringOnTheWay(), "(no response)", false},
        {"no network", 1, std::nullopt, "(probe failed)", true},
        {"echo not sent", 1, Unsendable("Could not send the echo: No route to host."), "(probe failed)", true},
        {"port unreachable", 0, ToTarget(250.25), "250.25ms", false},
        {"no answer", 0, SilentTarget(), "(no response)", false},
        {"no network", 0, std::nullopt, "(probe failed)", true},
        {"datagram not sent", 0, Unsendable("Could not send the probe: No route to host."), "(probe failed)", true},
        {"connect completed or refused", 2, ToTarget(250.25), "250.25ms", false},
        {"a router's time exceeded", 2, ExpiringOnTheWay(), "(no response)", false},
        {"no connect answer", 2, SilentTarget(), "(no response)", false},
        {"connect failed", 2, Unsendable("Could not connect: No route to host."), "(probe failed)", true},
    };
    // UDP goes as far as any route; an echo and a connect have the default TTL.
    const int ttls[] = {255, 64, 64};
    // The longest each protocol waits for its answer, in ms: UDP 300, ICMP 500, TCP 800, indexed
    // by protocol like ttls.
    const double waitsMs[] = {300, 500, 800};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's route is copied into the lambda, so every opening in the case gets it.
        probes.SetRoutes([route = c.route](int) { return route; });
        Choose(c.protocol, "target.test");
        // Focus is put elsewhere first so the check below shows the ping hands it back to
        // txtDomain.
        window->lvTrace->setFocus();
        window->cmdPing->click();
        EXPECT_EQ(window->lblPing->text(), c.shown);
        if (!c.route)
            EXPECT_EQ(Now().status, "Could not open the probe socket.");
        else if (c.statusExplains)
            EXPECT_EQ(Now().status, c.route->target.sendFailure);
        else
            EXPECT_EQ(Now().status, "Idle");
        EXPECT_EQ(QApplication::focusWidget(), window->txtDomain);
        // Only when a probe actually went out do the last TTL and wait refer to this case.
        if (c.route && c.route->target.sendFailure.isEmpty()) {
            // Nothing waits longer than its wait.
            EXPECT_EQ(probes.ttlsSent().back(), ttls[c.protocol]);
            EXPECT_LE(probes.lastWaitMs(), waitsMs[c.protocol]);
            if (c.route->behaviour == TargetBehaviour::Silent) {
                // A silent target runs the wait out, so its length equals the wait exactly.
                EXPECT_GE(probes.lastWaitMs(), waitsMs[c.protocol]);
            }
        }
    }
}

// The time of day a row shows, read as hours, minutes and seconds (with an
// AM/PM marker where the locale writes one); invalid when it is no time.
QTime ShownTimeOfDay(const QString& text)
{
    // Group 4 takes the first letter of an AM or PM marker.
    static const QRegularExpression pattern(R"(^(\d{1,2}):(\d{2}):(\d{2})(?:\s*([AaPp])[Mm])?$)");
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return {};
    int hour = match.captured(1).toInt();
    // 12-hour to 24-hour: 12 AM gives 12 % 12 + 0 = 0, 12 PM gives 12, and 3 PM gives 3 + 12 = 15.
    if (!match.captured(4).isEmpty()) hour = hour % 12 + (match.captured(4).toUpper() == "P" ? 12 : 0);
    return QTime(hour, match.captured(2).toInt(), match.captured(3).toInt());
}

TEST_F(CommandsTest, MultiPingListsEveryPingUntilEscape)
{
    Choose(1, "target.test");
    // Each ping opens its own network, so opening n is ping n: the second echo is lost and the
    // third expires on the way.
    probes.SetRoutes([](int n) -> std::optional<SimulatedRoute> {
        if (n == 1) return SilentTarget();       // one lost echo
        if (n == 2) return ExpiringOnTheWay();  // a time exceeded is no answer
        return ToTarget(30);
    });
    std::vector<QTime> addedAt;
    WhenRowsAdded([&](int rows) {
        if (rows == 1) seen.push_back(Now());
        addedAt.push_back(QTime::currentTime());
        // Escape after the fourth ping row, while the window waits before the fifth; the run ends
        // with four rows and Done.
        if (rows == 4) EscapeSoon();  // during the wait
    });
    window->cmdMPing->click();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].commandsEnabled);
    EXPECT_FALSE(seen[0].closeCancels);
    EXPECT_TRUE(seen[0].multiPingRunning);
    EXPECT_EQ(seen[0].status, "Pinging... (press ESC to abort)");
    EXPECT_EQ(seen[0].listTitle, "Multi Ping");
    EXPECT_EQ(seen[0].firstHeader, "Time");

    ASSERT_EQ(Rows(), 5);
    EXPECT_EQ(probes.openings().size(), 4u);
    const char* shown[] = {"30.00ms", "(no response)", "(no response)", "30.00ms"};
    const QColor colours[] = {{0, 160, 0}, kLostColour, kLostColour, {0, 160, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const QStringList row = Row(i);
        const QTime time = ShownTimeOfDay(row[0]);
        ASSERT_TRUE(time.isValid()) << row[0].toStdString();
        // The time shown lies within a second of when its row was added.
        EXPECT_LE(std::abs(time.secsTo(addedAt[size_t(i)])), 1);
        // A time of day that begins with the hour 0 reads as no hop: no host name.
        const QString host = row[0].section(':', 0, 0).toInt() > 0 ? "target.test" : "";
        EXPECT_EQ(row.mid(1), (QStringList{kTarget, host, shown[i]}));
        EXPECT_EQ(RowColour(i), colours[i]);
    }
    EXPECT_EQ(Row(4), (QStringList{"Done", " ", "", " "}));
    // The ping label shows the last ping's time.
    EXPECT_EQ(window->lblPing->text(), "30.00ms");
    EXPECT_FALSE(Now().multiPingRunning);
    EXPECT_TRUE(Now().commandsEnabled);
    EXPECT_TRUE(Now().closeCancels);
    EXPECT_EQ(Now().status, "Idle");
    EXPECT_TRUE(window->isVisible());
}

// ESC while a ping waits ends the run at once; that ping is neither answered nor lost.
TEST_F(CommandsTest, EscapeDuringAPingEndsTheMultiPingAtOnce)
{
    Choose(1, "target.test");
    // One real millisecond per simulated one, so the silent echo really waits and the escape lands
    // mid-wait.
    probes.SetPace(1);
    probes.SetRoutes([](int n) { return n == 0 ? ToTarget(5) : SilentTarget(); });
    QElapsedTimer sinceEscape;
    qint64 escapeToEnd = -1;
    WhenRowsAdded([&](int rows) {
        // 200 ms after the answered ping's row, while the second ping waits on the silent target.
        if (rows == 1) QTimer::singleShot(200, window.get(), [&] {
            sinceEscape.start();
            // Through the window system's queue, as a user's key comes.
            for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
                QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    window->windowHandle(), type, Qt::Key_Escape, Qt::NoModifier);
        });
        // The second row is the closing one; the time from the escape to it is recorded.
        if (rows == 2) escapeToEnd = sinceEscape.elapsed();
    });
    window->cmdMPing->click();
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(Row(0)[3], "5.00ms");
    EXPECT_EQ(LastFirstCell(), "Done");
    EXPECT_GE(escapeToEnd, 0);
    // Under 100 ms from the key: the wait was cut short, not run out.
    EXPECT_LT(escapeToEnd, 100);
    EXPECT_EQ(window->pingMonitor->series().statistics().lost(), 0);
}

// A probe that could not be made is a failed probe, never a loss, in either
// protocol: its row says so, the statistics count it apart, and the status
// bar gives the reason. A trace without a network ends in ERROR!; a trace
// whose datagrams cannot leave lists its hops as failed probes until five in a
// row.
TEST_F(CommandsTest, ProbesThatCannotBeMadeAreFailedProbesWithTheirReason)
{
    const char* reasons[] = {"Could not send the probe: No route to host.",
                             "Could not send the echo: No route to host."};
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        probes.SetRoute(Unsendable(reasons[protocol]));
        Choose(protocol, "target.test");
        const QMetaObject::Connection escaping = WhenRowsAdded([this](int rows) {
            // Escape once three rows are listed. More may arrive before it lands, hence the
            // at-least check below.
            if (rows == 3) EscapeSoon();
        });
        window->cmdMPing->click();
        // Dropped before the next commands, whose rows would otherwise trigger escapes too.
        QObject::disconnect(escaping);
        ASSERT_GE(Rows(), 3);
        for (int i = 0; i + 1 < Rows(); ++i) EXPECT_EQ(Row(i)[3], "(probe failed)") << i;
        EXPECT_EQ(LastFirstCell(), "Done");
        const PingStatistics& statistics = window->pingMonitor->series().statistics();
        // Every ping row counts as failed; none counts as sent or lost.
        EXPECT_EQ(statistics.failed(), Rows() - 1);
        EXPECT_EQ(statistics.sent(), 0);
        EXPECT_EQ(statistics.lost(), 0);
        EXPECT_EQ(Now().status, reasons[protocol]);

        window->cmdPing->click();
        EXPECT_EQ(window->lblPing->text(), "(probe failed)");
        EXPECT_EQ(Now().status, reasons[protocol]);

        window->cmdTrace->click();
        // Five failed hops and the closing row.
        ASSERT_EQ(Rows(), 6);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Row(i), (QStringList{QString::number(i + 1), "*", "", "(probe failed)"})) << i;
            EXPECT_EQ(RowColour(i), kLostColour);
        }
        EXPECT_EQ(LastFirstCell(), "ERROR!");  // not one probe went out
        EXPECT_EQ(Now().status, reasons[protocol]);

        // Now no network opens at all: the trace writes only its closing row, and the status gives
        // the open failure.
        probes.SetRoutes([](int) { return std::nullopt; });
        probes.SetOpenFailure("No ICMP socket: the helper is missing.");
        window->cmdTrace->click();
        ASSERT_EQ(Rows(), 1);
        EXPECT_EQ(LastFirstCell(), "ERROR!");
        EXPECT_EQ(Now().status, "No ICMP socket: the helper is missing.");
    }
}

TEST_F(CommandsTest, MultiPingWithoutANetworkSaysWhy)
{
    // No route is set, so the default route function fails every opening with "Could not open the
    // probe socket."
    Choose(0, "target.test");
    WhenRowsAdded([this](int rows) {
        if (rows == 2) EscapeSoon();
    });
    window->cmdMPing->click();
    // Two failed pings, then Done after the escape.
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(Row(0)[3], "(probe failed)");
    EXPECT_EQ(RowColour(0), kLostColour);
    EXPECT_EQ(Now().status, "Could not open the probe socket.");
}

TEST_F(CommandsTest, CloseDuringMultiPingEndsItThenCloses)
{
    Choose(0, "target.test");
    probes.SetRoute(ViaRouter());
    WhenRowsAdded([this](int rows) {
        // Close is queued after the second row, from inside the running multi-ping.
        if (rows == 2) QTimer::singleShot(0, window.get(), [this] { window->close(); });
    });
    window->cmdMPing->click();
    // The multi-ping finishes its list with Done before the window goes.
    EXPECT_EQ(LastFirstCell(), "Done");
    EXPECT_EQ(Rows(), 3);
    // The window hides afterwards, within two seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
    EXPECT_EQ(Stored("Protocol").toString(), "1");
}

TEST_F(CommandsTest, SaveWritesTheListUnderItsTitle)
{
    Choose(1, "target.test");
    probes.SetRoute(ViaRouter());
    window->cmdTrace->click();
    const QString path = dir.filePath("route.txt");
    QString title;
    // The save dialog is replaced: it records the title it was given and returns the test's path.
    platform::SetSaveFileChooser([&](const platform::SaveDialogRequest& request) {
        title = request.title;
        return path;
    });
    window->cmdSave->click();
    // Restored so no later test gets this chooser.
    platform::SetSaveFileChooser({});
    EXPECT_EQ(title, "Save Trace Route Results");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The file begins with the list's title, a blank line, then the host and its IP, each line
    // ending in CRLF.
    EXPECT_TRUE(text.startsWith("Trace Route generated by Hopscan\r\n\r\nHost: target.test\r\nIP: 192.0.2.10\r\n"));
    EXPECT_TRUE(text.contains("r1.test"));
}

}  // namespace
