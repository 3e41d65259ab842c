// The window while a trace runs on its worker thread, on a simulated network
// paced to real time: rows come as hops settle and are painted as they come,
// the window lays itself out, and ESC or a close request ends the trace at once.
#include "simulated_probes.h"
#include "window_fixture.h"
#include "window_keys.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

constexpr const char* kTarget = "192.0.2.10";
constexpr const char* kRouter = "192.0.2.1";

// Counts the paints of a widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class WindowDuringATrace : public WindowFixture {
protected:
    ScriptedNameService dns;
    SimulatedProbes probes;
    QElapsedTimer sinceStart;
    // Each row as it was added: its first cell, and when (ms from the start).
    std::vector<std::pair<QString, qint64>> added;

    void SetUp() override
    {
        WindowFixture::SetUp();
        dns.add("target.test", kTarget);
        Open();
        probes.Install(*window);
        probes.SetPace(1);
        probes.SetName(kTarget, "target.test");
        probes.SetName(kRouter, "r1.test");
        window->opProtocol[1]->click();
        window->txtDomain->setText(QStringLiteral("target.test"));
        QObject::connect(window->lvTrace->model(), &QAbstractItemModel::rowsInserted, window.get(),
                         [this](const QModelIndex&, int first) {
                             added.emplace_back(window->lvTrace->topLevelItem(first)->text(0), sinceStart.elapsed());
                         });
    }

    void Trace()
    {
        sinceStart.start();
        window->cmdTrace->click();
    }

    std::vector<QStringList> Columns(std::initializer_list<int> columns) const
    {
        return RowTexts(*window->lvTrace, columns);
    }
    QString LastFirstCell() const { return Columns({0}).back()[0]; }

    // Thirty routers, hop n answering after n * 200 ms: the trace takes six seconds.
    static SimulatedRoute LongRoute()
    {
        std::vector<std::pair<QString, double>> routers;
        for (int hop = 1; hop <= 30; ++hop) routers.emplace_back(QStringLiteral("192.0.2.%1").arg(hop), hop * 200);
        return RouteThrough(routers, kTarget, 7000);
    }
};

TEST_F(WindowDuringATrace, RowsComeAndArePaintedAsHopsSettle)
{
    // Hops settle at about 100, 200, 300 and 400 ms.
    probes.SetRoute(RouteThrough({{kRouter, 100}, {"192.0.2.2", 200}, {"192.0.2.3", 300}}, kTarget, 400));
    PaintCounter listPaints;
    window->lvTrace->viewport()->installEventFilter(&listPaints);
    int paintsAtFirstRow = -1;
    int paintsBeforeTheEnd = -1;
    QObject::connect(window->lvTrace->model(), &QAbstractItemModel::rowsInserted, window.get(), [&] {
        const int rows = window->lvTrace->topLevelItemCount();
        if (rows == 1) paintsAtFirstRow = listPaints.paints;
        if (rows == 4) paintsBeforeTheEnd = listPaints.paints;
    });

    Trace();

    const std::vector<QString> order = {"1", "2", "3", "4", "Done"};
    ASSERT_EQ(added.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(added[i].first, order[i]);
    // The first row came long before the last hop settled, and the list was
    // painted between them.
    EXPECT_LT(added[0].second + 150, added[3].second);
    EXPECT_GT(paintsBeforeTheEnd, paintsAtFirstRow);
    EXPECT_EQ(Columns({2}), (std::vector<QStringList>{{"r1.test"}, {"*"}, {"*"}, {"target.test"}, {""}}));
}

TEST_F(WindowDuringATrace, LaysOutAndRunsTimersWhileItRuns)
{
    probes.SetRoute(RouteThrough({{kRouter, 100}}, kTarget, 300));
    const QRect closeBefore = window->cmdClose->geometry();
    QRect closeDuring;
    bool runningThen = false;
    QTimer::singleShot(100, window.get(), [&] {
        window->resize(window->width() + 60, window->height() + 40);
        QTimer::singleShot(30, window.get(), [&] {
            closeDuring = window->cmdClose->geometry();
            runningThen = window->flags.probeRunning;
        });
    });

    Trace();

    EXPECT_TRUE(runningThen);
    // The layout pass moved the Close button with the window's new size.
    EXPECT_EQ(closeDuring.topLeft(), closeBefore.topLeft() + QPoint(60, 40));
    EXPECT_EQ(Columns({0}), (std::vector<QStringList>{{"1"}, {"2"}, {"Done"}}));
}

// ESC is handled while the hops wait: the trace ends within 50 ms of the key,
// in either protocol, whatever the hops' waits (an echo's is 2.4 s).
TEST_F(WindowDuringATrace, EscapeEndsTheTraceWithin50Ms)
{
    SimulatedRoute silent = RouteThrough({{kRouter, 10}, {"", 0}, {"", 0}, {"", 0}}, kTarget, 10);
    silent.behaviour = TargetBehaviour::Silent;
    for (const auto& [protocol, route] : {std::pair{0, LongRoute()}, std::pair{1, silent}}) {
        SCOPED_TRACE(protocol);
        probes.SetRoute(route);
        window->opProtocol[size_t(protocol)]->click();
        added.clear();
        QElapsedTimer sinceEscape;
        QTimer::singleShot(250, window.get(), [&] {
            sinceEscape.start();
            PressEscape(*window);
        });

        Trace();

        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added.back().first, "Aborted!");
        EXPECT_LT(added.back().second - 250, 50 + 10);  // the key came at about 250 ms
        EXPECT_TRUE(sinceEscape.isValid());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->cmdTrace->isEnabled());
        EXPECT_FALSE(window->flags.probeRunning);
    }
}

TEST_F(WindowDuringATrace, CloseRequestEndsTheTraceThenClosesTheWindow)
{
    const std::pair<const char*, std::function<void(frmMain&)>> requests[] = {
        {"the window system's close",
         [](frmMain& w) {
             QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(w.windowHandle());
         }},
        {"a timer's close", [](frmMain& w) { EXPECT_FALSE(w.close()); }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        OpenPreferences()->remove(QString());
        Open();
        probes.Install(*window);
        probes.SetRoute(LongRoute());
        window->opProtocol[1]->click();
        window->txtDomain->setText(QStringLiteral("target.test"));
        QElapsedTimer sinceRequest;
        qint64 requestToEnd = -1;
        QObject::connect(window->lvTrace->model(), &QAbstractItemModel::rowsInserted, window.get(), [&] {
            if (window->lvTrace->topLevelItemCount() == 2 && !sinceRequest.isValid()) {
                sinceRequest.start();
                request(*window);
            }
            if (LastFirstCell() == "Aborted!") requestToEnd = sinceRequest.elapsed();
        });

        window->cmdTrace->click();

        EXPECT_EQ(LastFirstCell(), "Aborted!");
        EXPECT_GE(requestToEnd, 0);
        EXPECT_LT(requestToEnd, 100);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
        EXPECT_EQ(Stored("Protocol").toString(), "0");
    }
}

// Names come from a slow name server: the rows come at the probes' pace with
// their Host cells empty, the names follow, all looked up side by side, and
// the closing row comes last.
TEST_F(WindowDuringATrace, SlowNamesFollowTheRowsAndTheClosingRowWaitsForThem)
{
    probes.SetPace(0);
    probes.SetNameDelay(std::chrono::milliseconds(300));
    probes.SetRoute(RouteThrough({{kRouter, 10}, {"192.0.2.2", 20}, {"192.0.2.3", 30}}, kTarget, 40));
    std::vector<QStringList> hostsAtFourRows;
    std::vector<qint64> namedAt;
    QObject::connect(window->lvTrace->model(), &QAbstractItemModel::rowsInserted, window.get(), [&] {
        if (window->lvTrace->topLevelItemCount() == 4) hostsAtFourRows = Columns({2});
    });
    QObject::connect(window->lvTrace->model(), &QAbstractItemModel::dataChanged, window.get(),
                     [&](const QModelIndex& index) {
                         if (index.column() == 2 && !index.data().toString().isEmpty())
                             namedAt.push_back(sinceStart.elapsed());
                     });

    Trace();

    EXPECT_EQ(hostsAtFourRows, (std::vector<QStringList>{{""}, {""}, {""}, {""}}));
    ASSERT_EQ(added.size(), 5u);
    EXPECT_LT(added[3].second, 150);  // every hop's row long before the first name
    ASSERT_EQ(namedAt.size(), 4u);
    EXPECT_GE(namedAt.front(), 250);
    EXPECT_EQ(added[4].first, "Done");
    EXPECT_GE(added[4].second, namedAt.back());
    EXPECT_LT(added[4].second, 2 * 300);  // one lookup's wait, not one per hop
    EXPECT_EQ(Columns({2}), (std::vector<QStringList>{{"r1.test"}, {"*"}, {"*"}, {"target.test"}, {""}}));
}

}  // namespace
