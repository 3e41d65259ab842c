// The multi-ping's statistics, graph and exports through the real window, on a
// scripted network.
#include "platform/gui/file_dialog.h"
#include "window/results_list.h"
#include "simulated_probes.h"
#include "window/latency_graph.h"
#include "window_fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

namespace {

constexpr const char* kTarget = "192.0.2.10";

PingSample At(qint64 second, PingStatus status, float ms = 0)
{
    return {1'800'000'000'000 + second * 1000, ms, status};
}

TEST(GraphColumnsTest, EachPingLandsInOneColumnAndLossesLeaveGaps)
{
    const std::vector<PingSample> samples = {At(0, PingStatus::Answered, 10), At(1, PingStatus::NoResponse, 9999),
                                             At(2, PingStatus::Answered, 300), At(3, PingStatus::ProbeFailed, 9999),
                                             At(4, PingStatus::Answered, 500)};
    const std::vector<GraphColumn> columns = GraphColumns(samples, 5);
    ASSERT_EQ(columns.size(), 5u);
    EXPECT_EQ(columns[0].answered, 1);
    EXPECT_EQ(columns[0].mean(), 10);
    EXPECT_EQ(columns[1].answered, 0);  // a gap, not a zero
    EXPECT_EQ(columns[1].lost, 1);
    EXPECT_EQ(columns[2].max, 300);
    EXPECT_EQ(columns[3].answered, 0);
    EXPECT_EQ(columns[3].failed, 1);
    EXPECT_EQ(columns[3].lost, 0);
    EXPECT_EQ(columns[4].min, 500);

    EXPECT_EQ(GraphColumns({}, 10).size(), 10u);
    EXPECT_EQ(GraphColumns(samples, 0).size(), 0u);
    const auto one = GraphColumns({At(7, PingStatus::Answered, 42)}, 3);
    EXPECT_EQ(one[0].answered, 1);
}

TEST(GraphColumnsTest, ADayOfPingsFoldsIntoTheGraphsWidth)
{
    std::vector<PingSample> day;
    for (int second = 0; second < 86400; ++second)
        day.push_back(second == 50000 ? At(second, PingStatus::NoResponse, 9999)
                                      : At(second, PingStatus::Answered, float(20 + second % 7)));
    const std::vector<GraphColumn> columns = GraphColumns(day, 600);
    int answered = 0, lost = 0;
    for (const GraphColumn& column : columns) {
        answered += column.answered;
        lost += column.lost;
        EXPECT_EQ(column.min, 20);
        EXPECT_EQ(column.max, 26);
    }
    EXPECT_EQ(answered, 86399);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(columns[50000 * 600 / 86400].lost, 1);
}

// Where the graph drew pixels that pass a test of their colour.
struct Ink {
    std::vector<QPoint> pixels;

    Ink(const QImage& image, const std::function<bool(QColor)>& inked)
    {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (inked(image.pixelColor(x, y))) pixels.push_back({x, y});
    }
    int medianX() const
    {
        std::vector<int> xs;
        for (const QPoint& p : pixels) xs.push_back(p.x());
        std::nth_element(xs.begin(), xs.begin() + qsizetype(xs.size() / 2), xs.end());
        return xs[xs.size() / 2];
    }
    // The row or column holding most of the ink, and how much it holds.
    std::pair<int, int> busiestRow() const { return Busiest(&QPoint::y); }
    std::pair<int, int> busiestColumn() const { return Busiest(&QPoint::x); }
    // How many pixel columns hold ink.
    int columnsInked() const
    {
        std::set<int> columns;
        for (const QPoint& p : pixels) columns.insert(p.x());
        return int(columns.size());
    }
    // From the first inked column to the last.
    int width() const
    {
        const auto [left, right] = std::minmax_element(pixels.begin(), pixels.end(),
                                                       [](QPoint a, QPoint b) { return a.x() < b.x(); });
        return right->x() - left->x() + 1;
    }

private:
    std::pair<int, int> Busiest(int (QPoint::*coordinate)() const) const
    {
        std::map<int, int> counts;
        for (const QPoint& p : pixels) ++counts[(p.*coordinate)()];
        return *std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    }
};

// The line in a row colour (one strong channel: green, blue or red). It is
// drawn smoothed over a faint band of its colour, so a pixel counts when that
// channel stands well above the other two; the bands, text and axes never do.
std::function<bool(QColor)> LineOf(const QColor& rowColour)
{
    const auto channels = [](QColor c) { return std::array<int, 3>{c.red(), c.green(), c.blue()}; };
    const auto wanted = channels(rowColour);
    const size_t strong = size_t(std::max_element(wanted.begin(), wanted.end()) - wanted.begin());
    return [channels, strong](QColor pixel) {
        const auto value = channels(pixel);
        return value[strong] - std::max(value[(strong + 1) % 3], value[(strong + 2) % 3]) >= 60;
    };
}

// A lost probe's dashed line: the column of its dark grey that runs down
// most of the plot (text and the legend's mark hold only a few such pixels).
std::optional<int> DashedLossColumn(const QImage& image)
{
    const Ink dark(image, [](QColor pixel) {
        const auto near = [](int channel) { return std::abs(channel - 60) <= 12; };
        return near(pixel.red()) && near(pixel.green()) && near(pixel.blue());
    });
    if (dark.pixels.empty()) return std::nullopt;
    const auto [x, count] = dark.busiestColumn();
    return count >= image.height() / 3 ? std::optional(x) : std::nullopt;
}

TEST(LatencyGraphDrawing, TheLineRunsWhereTheSamplesLieAndBreaksAtALoss)
{
    // 300 pings, a second apart: 50 ms, then 300 ms, one lost, then 500 ms.
    PingSeries series;
    for (int second = 0; second < 300; ++second) {
        const float ms = second < 100 ? 50 : second < 200 ? 300 : 500;
        series.Add(second == 200 ? At(second, PingStatus::NoResponse, 9999) : At(second, PingStatus::Answered, ms));
    }
    LatencyGraph graph(series, nullptr);
    const QImage image = graph.grab().toImage();

    const Ink fast(image, LineOf(RowColor(50.0f))), medium(image, LineOf(RowColor(300.0f))),
        slow(image, LineOf(RowColor(500.0f)));
    ASSERT_FALSE(fast.pixels.empty());
    ASSERT_FALSE(medium.pixels.empty());
    ASSERT_FALSE(slow.pixels.empty());
    // Each third of the run in its own colour, left to right.
    EXPECT_LT(fast.medianX(), medium.medianX());
    EXPECT_LT(medium.medianX(), slow.medianX());
    EXPECT_GT(fast.width(), image.width() / 4);
    // A line, not dots: ink in nearly every column it spans.
    EXPECT_GE(fast.columnsInked(), fast.width() * 9 / 10);
    EXPECT_GE(slow.columnsInked(), slow.width() * 9 / 10);
    // Heights along a linear ms axis: 50 below 300 below 500, with the gaps
    // between them as 250 ms to 200 ms.
    const int yFast = fast.busiestRow().first, yMedium = medium.busiestRow().first, ySlow = slow.busiestRow().first;
    ASSERT_GT(yFast, yMedium);
    ASSERT_GT(yMedium, ySlow);
    EXPECT_NEAR(double(yFast - yMedium) / (yMedium - ySlow), 250.0 / 200.0, 0.1);

    const std::optional<int> loss = DashedLossColumn(image);
    ASSERT_TRUE(loss.has_value());
    EXPECT_GT(*loss, medium.medianX());
    EXPECT_LT(*loss, slow.medianX());
}

class MultiPingMonitor : public WindowFixture {
protected:
    ScriptedNameService dns;
    SimulatedProbes probes;
    double clockSeconds = 5000;
    QTimer clockTicks;  // moves the monotonic clock of the one-second wait on

    void SetUp() override
    {
        WindowFixture::SetUp();
        dns.add("target.test", kTarget);
        platform::SetMonotonicClock([this] { return clockSeconds; });
        QObject::connect(&clockTicks, &QTimer::timeout, [this] { clockSeconds += 0.25; });
        clockTicks.start(5);
        Open();
        probes.Install(*window);
        window->opProtocol[1]->click();
        window->txtDomain->setText("target.test");
    }

    void TearDown() override { platform::SetMonotonicClock({}); }

    // Calls `act` on the GUI thread each time a row is added, with the number of rows.
    void WhenRowsAdded(std::function<void(int rows)> act)
    {
        QObject::connect(window->lvTrace->model(), &QAbstractItemModel::rowsInserted, window.get(),
                         [this, act] { act(window->lvTrace->topLevelItemCount()); });
    }

    // Four pings, the second lost, the third without a network; ESC in the last wait.
    void RunFourPings(const std::function<void(int rows)>& alsoWhenRowsAdded = [](int) {})
    {
        probes.SetRoutes([](int n) -> std::optional<SimulatedRoute> {
            SimulatedRoute route = RouteThrough({}, kTarget, n == 0 ? 20 : 40);
            if (n == 1) route.behaviour = TargetBehaviour::Silent;
            if (n == 2) return std::nullopt;
            return route;
        });
        WhenRowsAdded([this, alsoWhenRowsAdded](int rows) {
            alsoWhenRowsAdded(rows);
            if (rows == 4) QTimer::singleShot(0, window.get(), [this] {
                QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
            });
        });
        window->cmdMPing->click();
    }
};

TEST_F(MultiPingMonitor, StatisticsAndGraphFollowTheRun)
{
    QString statisticsDuringRun;
    RunFourPings([this, &statisticsDuringRun](int rows) {
        if (rows == 2) {
            statisticsDuringRun = window->lblStatistics->text();
            window->cmdGraph->click();  // the graph opens while the run goes on
        }
    });
    const QStringList times = {window->lvTrace->topLevelItem(0)->text(3), window->lvTrace->topLevelItem(1)->text(3),
                               window->lvTrace->topLevelItem(2)->text(3), window->lvTrace->topLevelItem(3)->text(3)};
    ASSERT_EQ(times, (QStringList{"20.00ms", "(no response)", "(probe failed)", "40.00ms"}));
    EXPECT_EQ(statisticsDuringRun, "Sent 1, answered 1, lost 0 (0.0%); min/avg/max/mdev 20.00/20.00/20.00/0.00 ms");
    EXPECT_TRUE(window->lblStatistics->isVisible());
    EXPECT_EQ(window->lblStatistics->text(),
              "Sent 3, answered 2, lost 1 (33.3%), probe failed 1; min/avg/max/mdev 20.00/30.00/40.00/10.00 ms");

    LatencyGraph* graph = window->pingMonitor->graph();
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(graph->isVisible());
    const std::vector<PingSample>& samples = window->pingMonitor->series().samples();
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[1].status, PingStatus::NoResponse);
    EXPECT_EQ(samples[2].status, PingStatus::ProbeFailed);
    // The two answers as points of their colour, the later (40 ms) higher
    // and right of the first, the lost probe's dashed line between them.
    const QImage image = graph->grab().toImage();
    const Ink answers(image, LineOf(RowColor(20.0f)));
    ASSERT_FALSE(answers.pixels.empty());
    const auto [left, right] = std::minmax_element(answers.pixels.begin(), answers.pixels.end(),
                                                   [](QPoint a, QPoint b) { return a.x() < b.x(); });
    EXPECT_GT(right->x() - left->x(), image.width() / 2);
    EXPECT_LT(right->y(), left->y());
    const std::optional<int> loss = DashedLossColumn(image);
    ASSERT_TRUE(loss.has_value());
    EXPECT_GT(*loss, left->x());
    EXPECT_LT(*loss, right->x());

    // A trace empties the list: its statistics go with it.
    window->cmdTrace->click();
    EXPECT_FALSE(window->lblStatistics->isVisible());
    EXPECT_TRUE(window->pingMonitor->series().samples().empty());
}

TEST_F(MultiPingMonitor, GraphClosesWithTheWindow)
{
    window->cmdGraph->click();
    ASSERT_TRUE(window->pingMonitor->graph()->isVisible());
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->pingMonitor->graph()->isVisible());
}

TEST_F(MultiPingMonitor, EscapeOverTheGraphStopsTheRunThenClosesTheGraph)
{
    probes.SetRoute(RouteThrough({}, kTarget, 20));
    WhenRowsAdded([this](int rows) {
        if (rows == 1) window->cmdGraph->click();
        if (rows == 2) QTimer::singleShot(0, window.get(), [this] {
            QTest::keyClick(window->pingMonitor->graph(), Qt::Key_Escape);
        });
    });
    window->cmdMPing->click();
    const int rows = window->lvTrace->topLevelItemCount();
    ASSERT_EQ(rows, 3);
    EXPECT_EQ(window->lvTrace->topLevelItem(rows - 1)->text(0), "Done");
    EXPECT_TRUE(window->pingMonitor->graph()->isVisible());

    QTest::keyClick(window->pingMonitor->graph(), Qt::Key_Escape);
    EXPECT_FALSE(window->pingMonitor->graph()->isVisible());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MultiPingMonitor, GraphOpensBesideTheWindowWhereItFits)
{
    const QRect screen = window->screen()->availableGeometry();
    window->setGeometry(screen.left() + 20, screen.top() + 20, 300, 200);
    window->cmdGraph->click();
    const QRect graph = window->pingMonitor->graph()->frameGeometry();
    EXPECT_TRUE(screen.contains(graph));
    EXPECT_FALSE(graph.intersects(window->frameGeometry()));
}

TEST_F(MultiPingMonitor, GraphButtonKeepsClearOfTheOtherControls)
{
    for (QSize size : {QSize(514, 420), QSize(800, 600), QSize(420, 300)}) {
        Resize(size.width(), size.height());
        const QRect graphButton = window->cmdGraph->geometry();
        // Monitor beside MPing as MPing is beside Ping (to the pixel the twips round to), Graph right of them.
        const QRect mping = window->cmdMPing->geometry(), monitor = window->cmdMonitor->geometry();
        EXPECT_NEAR(monitor.left() - mping.right(), mping.left() - window->cmdPing->geometry().right(), 1);
        EXPECT_EQ(monitor.top(), mping.top());
        EXPECT_EQ(graphButton.left(), std::max(window->frameProtocol->x(), monitor.right() + 9));
        EXPECT_EQ(graphButton.top(), window->cmdTrace->y());
        for (QWidget* control : std::initializer_list<QWidget*>{window->cmdTrace, window->cmdPing, window->cmdMPing,
                                                                window->cmdMonitor,
                                                                window->txtDomain, window->txtIP, window->frameProtocol,
                                                                window->cmdSave, window->lvTrace, window->lblPing})
            EXPECT_FALSE(graphButton.intersects(control->geometry())) << control->objectName().toStdString();
        EXPECT_FALSE(window->lblStatistics->geometry().intersects(window->lvTrace->geometry()));
        EXPECT_LE(window->lblStatistics->geometry().right(), window->lvTrace->geometry().right());
    }
}

TEST_F(MultiPingMonitor, SavedJsonAndCsvHoldTheRun)
{
    RunFourPings();
    const auto save = [this](const QString& name) {
        platform::SetSaveFileChooser([&](platform::SaveDialogRequest&) { return dir.filePath(name); });
        window->cmdSave->click();
        platform::SetSaveFileChooser({});
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return file.readAll();
    };
    const QJsonObject root = QJsonDocument::fromJson(save("run.json")).object();
    const QJsonArray rows = root["rows"].toArray();
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0]["rtt_ms"].toDouble(), 20);
    EXPECT_EQ(rows[0]["protocol"].toString(), "ICMP");
    EXPECT_EQ(rows[0]["first_column"].toString(), window->lvTrace->topLevelItem(0)->text(0));
    EXPECT_TRUE(rows[1]["rtt_ms"].isNull());
    EXPECT_EQ(rows[1]["status"].toString(), "no response");
    EXPECT_EQ(rows[2]["status"].toString(), "probe failed");
    EXPECT_EQ(rows[4]["first_column"].toString(), "Done");
    EXPECT_EQ(rows[4]["status"].toString(), "message");
    const QDateTime stamp = QDateTime::fromString(rows[0]["timestamp"].toString(), Qt::ISODateWithMs);
    EXPECT_LT(std::abs(stamp.secsTo(QDateTime::currentDateTime())), 60);
    EXPECT_EQ(root["statistics"]["lost"].toInt(), 1);
    EXPECT_EQ(root["statistics"]["probe_failed"].toInt(), 1);

    const QByteArray csv = save("run.csv");
    EXPECT_EQ(csv.count("\r\n"), 6);
    EXPECT_TRUE(csv.contains(",192.0.2.10,target.test,40,ok,ICMP,target.test,192.0.2.10\r\n"));
}

}  // namespace
