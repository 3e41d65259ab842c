// The route monitor's window: runs from the main window's Monitor button over
// simulated routes, and rounds handed to the window itself where a test needs
// a route the simulation cannot make (a hop that changes its router).
#include "platform/gui/file_dialog.h"
#include "window/results_list.h"
#include "simulated_probes.h"
#include "window/latency_graph.h"
#include "window/route_monitor_window.h"
#include "window/trace_rows.h"
#include "window_fixture.h"
#include "window_keys.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <map>

namespace {

// A round reaches the target only when its last hop answers from this address.
constexpr const char* kTarget = "192.0.2.10";
// Round n is stamped kStartMs + n·1000 ms, so round 5 is kStartMs + 5000, as the route-change test
// expects.
constexpr qint64 kStartMs = 1'800'000'000'000;

// A round from hop texts: "address/ms" for an answer, "*" for none.
monitor::Round RoundOf(int number, const QStringList& hops)
{
    monitor::Round round;
    round.number = number;
    // For example, round 3 is stamped kStartMs + 3000.
    round.msecsSinceEpoch = kStartMs + qint64(number) * 1000;
    for (const QString& hop : hops) {
        const QStringList parts = hop.split(QLatin1Char('/'));
        round.hops.push_back(hop == QLatin1String("*") ? monitor::HopSample{}
                                                        : monitor::HopSample{true, parts[0], parts[1].toDouble()});
    }
    // back() needs at least one hop text.
    round.targetReached = round.hops.back().answered && round.hops.back().address == QLatin1String(kTarget);
    return round;
}

QTreeWidgetItem& HopRow(const RouteMonitorWindow& monitor, int hop)
{
    // Hop numbers are one-based, so hop 1 is row 0.
    return *monitor.lvHops->topLevelItem(hop - 1);
}

// How many pixels of the image are near the colour.
int PixelsOf(const QImage& image, const QColor& colour)
{
    // A pixel counts as near when its red, green and blue differences add up to under 40. For
    // example, (10,150,5) is near green (0,160,0), since 10+10+5 = 25.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

QImage StripOf(const RouteMonitorWindow& monitor, int hop)
{
    // visualItemRect and sectionViewportPosition both use viewport coordinates, so the grab takes
    // exactly the Recent cell of that hop's row.
    const QRect cell = monitor.lvHops->visualItemRect(&HopRow(monitor, hop));
    const int left = monitor.lvHops->header()->sectionViewportPosition(kHopRecent);
    return monitor.lvHops->viewport()->grab(QRect(left, cell.top(), monitor.lvHops->columnWidth(kHopRecent),
                                                  cell.height())).toImage();
}

// The window alone, fed rounds as the run's queued calls would feed it.
class RouteMonitorWindowTest : public ::testing::Test {
protected:
    // abort is declared before monitor, which is constructed with a reference to it.
    MessageBoxRecorder boxes;
    QTemporaryDir dir;
    std::atomic<bool> abort = false;
    RouteMonitorWindow monitor{abort, nullptr};

    void SetUp() override
    {
        // The window must be exposed before anything grabs its painted strips or graph.
        monitor.Begin(kTarget, "target.test");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&monitor));
    }

    void Feed(int from, int to, const std::function<QStringList(int round)>& hopsOf)
    {
        // from and to are both included. Each round goes straight to RoundFinished, with no
        // network behind it.
        for (int round = from; round <= to; ++round) monitor.RoundFinished(RoundOf(round, hopsOf(round)));
    }

    QByteArray Save(const QString& name)
    {
        // Every save dialog now answers with a path in the temporary directory. The empty function
        // given next restores the usual chooser before the file is read.
        platform::SetSaveFileChooser([&](platform::SaveDialogRequest&) { return dir.filePath(name); });
        monitor.cmdSave->click();
        platform::SetSaveFileChooser({});
        QFile file(dir.filePath(name));
        // An unopened file yields an empty array, which lets the failing-save case reuse this
        // helper.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Over 20 rounds, hop 2 answers only odd rounds, so it shows 50.0. Hop 3 and the target drop
// rounds 5, 10, 15 and 20, so each shows 20.0. Hop 4 never answers and shows 100.0. Loss is greyed
// and tipped as limited only where the later hops lose less.
TEST_F(RouteMonitorWindowTest, SilentAndLimitedLossAreToldApartFromRealLoss)
{
    // Hop 2 answers every other round while the hops after it lose far less:
    // its own answers are limited. Hop 4 is silent. The target loses every
    // fifth round, and so does hop 3 in those rounds: loss that carries on to the end.
    Feed(1, 20, [](int round) {
        // Rounds 5, 10, 15 and 20 are the dropped ones.
        const bool dropped = round % 5 == 0;
        return QStringList{"10.0.1.1/5", round % 2 ? "10.0.2.1/8" : "*", dropped ? "*" : "10.0.3.1/9", "*",
                           dropped ? "*" : QStringLiteral("%1/20").arg(kTarget)};
    });
    ASSERT_EQ(monitor.lvHops->topLevelItemCount(), 5);
    const QColor grey(150, 150, 150);
    struct Case {
        int hop;
        QString address, loss, best;
        bool greyed;
        QString tipStart;
    } cases[] = {
        {1, "10.0.1.1", "0.0", "5.00", false, ""},
        {2, "10.0.2.1", "50.0", "8.00", true, "Answers limited"},
        {3, "10.0.3.1", "20.0", "9.00", false, "Real loss"},
        {4, "*", "100.0", "", true, "Answers limited"},
        {5, kTarget, "20.0", "20.00", false, "Real loss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hop);
        const QTreeWidgetItem& row = HopRow(monitor, c.hop);
        EXPECT_EQ(row.text(kHopNumber), QString::number(c.hop));
        EXPECT_EQ(row.text(kHopAddress), c.address);
        EXPECT_EQ(row.text(kHopLoss), c.loss);
        EXPECT_EQ(row.text(kHopSent), "20");
        EXPECT_EQ(row.text(kHopBest), c.best);
        EXPECT_EQ(row.foreground(kHopLoss).color() == grey, c.greyed);
        // Hop 1's prefix is empty, and left(0) is empty too, so its tip is not checked.
        EXPECT_EQ(row.toolTip(kHopLoss).left(c.tipStart.size()), c.tipStart);
    }
    // A silent hop has no round trips, and its strip shows only losses.
    EXPECT_EQ(HopRow(monitor, 4).text(kHopAverage), "");
    const QImage silentStrip = StripOf(monitor, 4);
    // Lost probes are drawn in the colour RowColor gives kLostProbeTime. The 5 ms green must be
    // missing from the silent strip, and the lost colour from hop 1's.
    EXPECT_GT(PixelsOf(silentStrip, RowColor(kLostProbeTime)), 0);
    EXPECT_EQ(PixelsOf(silentStrip, RowColor(5.0f)), 0);
    const QImage firstStrip = StripOf(monitor, 1);
    EXPECT_GT(PixelsOf(firstStrip, RowColor(5.0f)), 0);
    EXPECT_EQ(PixelsOf(firstStrip, RowColor(kLostProbeTime)), 0);
}

// Hop 1's samples alternate 4 and 6 ms. Round 10 is even, so the last is 6. The mean is 5, and
// each step between samples is 2, which gives the 2.00 jitter.
TEST_F(RouteMonitorWindowTest, FiguresAddressesAndRouteChanges)
{
    // Hop 2 moves from one router to another at round 5 and stays there;
    // hop 1's round trips run 4, 6, 4, 6, ...
    Feed(1, 10, [](int round) {
        return QStringList{QStringLiteral("10.0.1.1/%1").arg(round % 2 ? 4 : 6),
                           round < 5 ? "10.0.2.1/8" : "10.0.9.1/12", QStringLiteral("%1/20").arg(kTarget)};
    });
    ASSERT_EQ(monitor.lvHops->topLevelItemCount(), 3);
    const QTreeWidgetItem& first = HopRow(monitor, 1);
    EXPECT_EQ(QStringList({first.text(kHopLast), first.text(kHopAverage), first.text(kHopBest), first.text(kHopWorst),
                           first.text(kHopJitter)}),
              QStringList({"6.00", "5.00", "4.00", "6.00", "2.00"}));
    EXPECT_EQ(first.text(kHopReceived), "10");
    // The most frequent router first, the other on hover.
    const QTreeWidgetItem& second = HopRow(monitor, 2);
    EXPECT_EQ(second.text(kHopAddress), "10.0.9.1");
    EXPECT_TRUE(second.toolTip(kHopAddress).contains("10.0.2.1 (4 rounds)"));
    EXPECT_EQ(first.toolTip(kHopAddress), "");

    ASSERT_EQ(monitor.lvChanges->topLevelItemCount(), 1);
    const QTreeWidgetItem& change = *monitor.lvChanges->topLevelItem(0);
    EXPECT_EQ(QStringList({change.text(1), change.text(2), change.text(3)}),
              QStringList({"2", "10.0.2.1", "10.0.9.1"}));
    // The change is stamped with round 5's time, shown in local time.
    EXPECT_EQ(change.text(0), QDateTime::fromMSecsSinceEpoch(kStartMs + 5000).toString("yyyy-MM-dd HH:mm:ss"));
}

TEST_F(RouteMonitorWindowTest, TheSelectedHopsGraphFollowsTheRun)
{
    // Hop 2 answers at 250 ms except in round 15, which is sample index 14.
    Feed(1, 30, [](int round) {
        return QStringList{"10.0.1.1/5", round == 15 ? "*" : "10.0.2.1/250", QStringLiteral("%1/20").arg(kTarget)};
    });
    ASSERT_EQ(monitor.lvHops->topLevelItemCount(), 3);
    monitor.lvHops->setCurrentItem(&HopRow(monitor, 2));
    // Selecting a row names its hop and address above the graph.
    EXPECT_EQ(monitor.lblGraph->text(), "Hop 2: 10.0.2.1");
    ASSERT_EQ(monitor.selectedHopSeries().samples().size(), 30u);
    // Rounds fed after the selection must extend the selected series from 30 to 32 samples.
    Feed(31, 32, [](int) { return QStringList{"10.0.1.1/5", "10.0.2.1/250", QStringLiteral("%1/20").arg(kTarget)}; });
    const std::vector<PingSample>& samples = monitor.selectedHopSeries().samples();
    ASSERT_EQ(samples.size(), 32u);
    EXPECT_EQ(samples[14].status, PingStatus::NoResponse);
    EXPECT_EQ(samples.back().milliseconds, 250);
    // Drawn in hop 2's colour band (250 ms), not hop 1's.
    const QImage image = monitor.graHop->grab().toImage();
    // More than 50 pixels must be in the 250 ms band colour, which is not the 5 ms band of hop 1.
    EXPECT_GT(PixelsOf(image, RowColor(250.0f)), 50);

    // Selecting hop 1 swaps the series, so the last sample becomes 5 ms.
    monitor.lvHops->setCurrentItem(&HopRow(monitor, 1));
    EXPECT_EQ(monitor.selectedHopSeries().samples().back().milliseconds, 5);
}

TEST_F(RouteMonitorWindowTest, ADayOfRoundsFoldsIntoTheGraphsWidth)
{
    // The hop answers between 20 and 26 ms in every round except round 50 000.
    Feed(1, 86'400, [](int round) {
        return QStringList{round == 50'000 ? "*" : QStringLiteral("10.0.1.1/%1").arg(20 + round % 7)};
    });
    ASSERT_EQ(monitor.lvHops->topLevelItemCount(), 1);
    monitor.lvHops->setCurrentItem(&HopRow(monitor, 1));
    ASSERT_EQ(monitor.selectedHopSeries().samples().size(), 86'400u);
    // Folded, the day is a line across the whole plot, and the one lost
    // round a dashed mark where its time falls.
    const QImage image = monitor.graHop->grab().toImage();
    // The plot width is what remains of the image after the left and right axis margins.
    const int left = 52, width = image.width() - left - 14;  // the plot, inside its axes
    std::map<int, int> lossInk, lineInk;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Loss ink is dark grey within 30 of (60,60,60). Line ink is any pixel whose green
            // beats both red and blue by 60 or more. Each map counts pixels per x.
            if (std::abs(pixel.red() - 60) + std::abs(pixel.green() - 60) + std::abs(pixel.blue() - 60) < 30) ++lossInk[x];
            if (pixel.green() - std::max(pixel.red(), pixel.blue()) >= 60) ++lineInk[x];
        }
    const auto busiest = std::max_element(lossInk.begin(), lossInk.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    ASSERT_NE(busiest, lossInk.end());
    EXPECT_GT(busiest->second, image.height() / 3);
    // The loss mark must stand where its round falls in time. For a 600-pixel plot that is 52 + 50
    // 000 × 600 / 86 400 ≈ 399, with 2 pixels allowed either way.
    EXPECT_NEAR(busiest->first, left + 50'000.0 * width / 86'400, 2);
    // lineInk holds only columns with some line pixel, so its size is the number of columns the
    // folded line covers.
    EXPECT_GE(int(lineInk.size()), width * 9 / 10);
}

TEST_F(RouteMonitorWindowTest, SaveWritesTheThreeFormatsOrSaysWhyNot)
{
    Feed(1, 5, [](int) { return QStringList{"10.0.1.1/5", QStringLiteral("%1/20").arg(kTarget)}; });
    // The format follows the file's extension.
    const QByteArray report = Save("run.txt");
    EXPECT_TRUE(report.startsWith("Route Monitor generated by Hopscan")) << report.left(80).toStdString();
    EXPECT_TRUE(report.contains("10.0.1.1"));
    const QJsonObject json = QJsonDocument::fromJson(Save("run.json")).object();
    EXPECT_EQ(json["target"].toString(), kTarget);
    EXPECT_EQ(json["rounds"].toInt(), 5);
    // Two hops: the router and the target.
    ASSERT_EQ(json["hops"].toArray().size(), 2);
    EXPECT_EQ(json["hops"][0]["address"].toString(), "10.0.1.1");
    const QByteArray csv = Save("run.csv");
    EXPECT_TRUE(csv.contains("10.0.1.1"));
    // At least three lines, so more than just a header.
    EXPECT_GE(csv.count('\n'), 3);
    EXPECT_TRUE(boxes.messages.empty());

    // The folder does not exist, so the write fails and must be explained in one exclamation box
    // naming the path and the reason.
    Save("no-such-folder/run.csv");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, platform::MessageIcon::Exclamation);
    EXPECT_TRUE(boxes.messages[0].text.contains("no-such-folder/run.csv: No such file or directory."))
        << boxes.messages[0].text.toStdString();
}

// Runs from the main window's Monitor button.
class MonitorCommand : public WindowFixture {
protected:
    ScriptedNameService dns;
    SimulatedProbes probes;

    void SetUp() override
    {
        // Open() creates the window, so the probes are installed after it.
        WindowFixture::SetUp();
        dns.add("target.test", kTarget);
        Open();
        probes.Install(*window);
        // Two routers at 5 and 10 ms, then the target at 20 ms, make the three rows checked below.
        probes.SetRoute(RouteThrough({{"10.0.1.1", 5}, {"10.0.2.1", 10}}, kTarget, 20));
        probes.SetName("10.0.1.1", "r1.test");
        probes.SetName("10.0.2.1", "r2.test");
        probes.SetName(kTarget, "target.test");
        window->txtDomain->setText("target.test");
    }
};

TEST_F(MonitorCommand, RoundsFillTheTableUntilStopped)
{
    probes.SetPace(0.01);  // a round a second on the network's clock: 10 ms here
    bool busyMeanwhile = false;
    // The callback sees the window while the run goes on. It notes whether the main window looked
    // busy and clicks Stop once three rounds are in.
    RouteMonitorWindow& monitor = Monitor([&](RouteMonitorWindow& m) {
        busyMeanwhile = !window->cmdTrace->isEnabled() && window->flags.monitorRunning;
        if (m.record().rounds() >= 3) m.cmdStop->click();
    });
    EXPECT_TRUE(busyMeanwhile);
    EXPECT_TRUE(monitor.isVisible());
    EXPECT_FALSE(monitor.running());
    EXPECT_FALSE(monitor.cmdStop->isEnabled());
    EXPECT_TRUE(window->cmdMonitor->isEnabled());
    EXPECT_EQ(probes.openings().size(), 1u);
    EXPECT_EQ(probes.openings()[0].target, kTarget);
    const int rounds = monitor.record().rounds();
    // More than three rounds may finish before the stop takes hold, hence at least three.
    ASSERT_GE(rounds, 3);
    ASSERT_EQ(monitor.lvHops->topLevelItemCount(), 3);
    EXPECT_EQ(window->lvTrace->topLevelItemCount(), 0);  // the main list is left alone
    const QStringList expected[] = {{"1", "10.0.1.1", "r1.test", "0.0", "5.00"},
                                    {"2", "10.0.2.1", "r2.test", "0.0", "10.00"},
                                    {"3", kTarget, "target.test", "0.0", "20.00"}};
    for (int hop = 1; hop <= 3; ++hop) {
        const QTreeWidgetItem& row = HopRow(monitor, hop);
        EXPECT_EQ(QStringList({row.text(kHopNumber), row.text(kHopAddress), row.text(kHopHost), row.text(kHopLoss),
                               row.text(kHopBest)}),
                  expected[hop - 1]);
        // Every hop's Sent count matches the rounds the record holds.
        EXPECT_EQ(row.text(kHopSent), QString::number(rounds));
    }
    EXPECT_TRUE(monitor.lblStatus->text().startsWith(QStringLiteral("Stopped after %1 rounds").arg(rounds)));
}

TEST_F(MonitorCommand, EscapeStopAndCloseEndTheRunWithin50Ms)
{
    probes.SetPace(1);  // the network's waits take real time
    // Each way of stopping is given the monitor window and must end the run.
    const std::pair<const char*, std::function<void(RouteMonitorWindow&)>> ways[] = {
        {"ESC in the monitor's window", [](RouteMonitorWindow& m) { PressEscape(m); }},
        {"ESC in the main window", [this](RouteMonitorWindow&) { PressEscape(*window); }},
        {"Stop", [](RouteMonitorWindow& m) { m.cmdStop->click(); }},
        {"closing the monitor's window", [](RouteMonitorWindow& m) { m.close(); }},
    };
    for (const auto& [way, stop] : ways) {
        SCOPED_TRACE(way);
        // The median of three stops, each during the wait between rounds.
        std::vector<qint64> stops;
        for (int run = 0; run < 3; ++run) {
            QElapsedTimer sinceStop;
            RouteMonitorWindow& monitor = Monitor([&](RouteMonitorWindow& m) {
                // The guard starts the timer and stops the run once, after the first round. The
                // ASSERT below needs that round to have come.
                if (!sinceStop.isValid() && m.record().rounds() >= 1) {
                    sinceStop.start();
                    stop(m);
                }
            });
            ASSERT_TRUE(sinceStop.isValid());
            stops.push_back(sinceStop.elapsed());
            EXPECT_FALSE(monitor.running());
            EXPECT_FALSE(window->flags.monitorRunning);
            EXPECT_TRUE(window->isVisible());
        }
        std::sort(stops.begin(), stops.end());
        // stops[1] is the median of the three sorted times.
        EXPECT_LT(stops[1], 50);
    }
    // With no run, ESC closes the monitor's window and leaves the main one.
    window->routeMonitor->show();
    QTest::keyClick(window->routeMonitor->lvHops, Qt::Key_Escape);
    EXPECT_FALSE(window->routeMonitor->isVisible());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MonitorCommand, ClosingTheMainWindowEndsTheRunAndClosesTheMonitor)
{
    probes.SetPace(1);
    RouteMonitorWindow& monitor = Monitor([this](RouteMonitorWindow& m) {
        // The main window is closed during a run, after its first round.
        if (m.record().rounds() >= 1) window->close();
    });
    // The close may finish after Monitor returns, so it is waited for, up to 2000 ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->IsClosed(); }, 2000));
    EXPECT_FALSE(monitor.isVisible());
}

TEST_F(MonitorCommand, ATargetThatDoesNotResolveOpensNothing)
{
    // nowhere.test has no scripted address.
    window->txtDomain->setText("nowhere.test");
    window->cmdMonitor->click();
    EXPECT_EQ(window->txtIP->text(), "(Unable to resolve domain name)");
    EXPECT_EQ(window->routeMonitor, nullptr);
    EXPECT_TRUE(probes.openings().empty());
    EXPECT_TRUE(window->cmdMonitor->isEnabled());
    EXPECT_TRUE(window->CloseHasCancelRole());
}

TEST_F(MonitorCommand, ANetworkThatCannotOpenSaysWhy)
{
    // No route is given, and opening the network fails with this text.
    probes.SetRoutes([](int) { return std::nullopt; });
    probes.SetOpenFailure("Operation not permitted");
    window->cmdMonitor->click();
    // A window still opens so it can show the failure.
    ASSERT_NE(window->routeMonitor, nullptr);
    EXPECT_FALSE(window->routeMonitor->running());
    EXPECT_EQ(window->routeMonitor->lblStatus->text(), "Operation not permitted");
    EXPECT_EQ(window->statusPanel("pStatus").text(), "Operation not permitted");
    EXPECT_TRUE(window->cmdMonitor->isEnabled());
}

TEST_F(MonitorCommand, AsNumbersOnlyWhenTheUserChoseThem)
{
    probes.SetPace(0.01);
    std::atomic<int> asked = 0;
    // Counts every lookup and answers only for the first router.
    window->lookUpAsn = [&asked](const QString& address) -> std::optional<uint32_t> {
        ++asked;
        if (address == QLatin1String("10.0.1.1")) return 64500;
        return std::nullopt;
    };
    // Each call runs a fresh monitor for two rounds and returns its window.
    const auto runTwoRounds = [this] {
        return &Monitor([](RouteMonitorWindow& m) {
            if (m.record().rounds() >= 2) m.cmdStop->click();
        });
    };
    RouteMonitorWindow* monitor = runTwoRounds();
    ASSERT_EQ(monitor->lvHops->topLevelItemCount(), 3);
    EXPECT_FALSE(monitor->chkAsn->isChecked());  // off by default
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(HopRow(*monitor, 1).text(kHopAsn), "");

    monitor->chkAsn->click();
    // Ticking the box stores the choice at once.
    EXPECT_EQ(Stored("LookUpAsNumbers").toString(), "1");
    monitor = runTwoRounds();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(HopRow(*monitor, 1).text(kHopAsn), "AS64500");
    // The second router gets no answer from lookUpAsn.
    EXPECT_EQ(HopRow(*monitor, 2).text(kHopAsn), "");  // no answer: an empty cell, no error
    EXPECT_TRUE(boxes.messages.empty());

    // Kept with the other preferences: a new window starts with it on.
    std::atomic<bool> unused = false;
    // A temporary window with its own abort flag only reads the stored choice.
    EXPECT_TRUE(RouteMonitorWindow(unused, nullptr).chkAsn->isChecked());
}

}  // namespace
