// The window's commands through real routers: Trace, Ping and MPing in both
// protocols, as root and once more as an ordinary user.

#include "../gui/window_fixture.h"
#include "bed_support.h"
#include "window/latency_graph.h"

#include <QRegularExpression>
#include <QTimer>

namespace {

// This uses the same set-up as the engine fixture but holds no bed switch, so these tests leave
// the routers as they find them.
class WindowOnBed : public WindowFixture {
protected:
    const Bed* bed = nullptr;

    void SetUp() override
    {
        REQUIRE_BED();
        bed = TheBed();
        WindowFixture::SetUp();
        Open();
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    // 0 picks UDP and 1 picks ICMP. The caller clicks the command afterwards and reads the rows as
    // soon as the click returns.
    void Choose(int protocol, const QString& target)
    {
        window->opProtocol[size_t(protocol)]->click();
        window->txtDomain->setText(target);
    }

};


TEST_F(WindowOnBed, TraceReachesTheTargetInBothProtocols)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Choose(protocol, bed->targetName);
        window->cmdTrace->click();
        // Traced by name, the IP box then shows the address that the name resolved to.
        EXPECT_EQ(window->txtIP->text(), bed->target);
        // Four hop rows, the fourth being the target itself, then a Done row.
        ASSERT_EQ(Rows(), 5);
        for (int hop = 0; hop < 4; ++hop)
            ExpectHopRow(Row(hop), hop + 1, bed->hops[size_t(hop)], bed->hopNames[size_t(hop)]);
        EXPECT_EQ(Row(4)[0], "Done");
        EXPECT_EQ(window->statusPanel("pStatus").text(), "Idle");
    }
}

TEST_F(WindowOnBed, PingShowsARoundTripInBothProtocols)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Choose(protocol, bed->target);
        window->cmdPing->click();
        // Pinged by address, the same box now shows the reverse-looked-up name: the box holds
        // whichever of name and address was not typed.
        EXPECT_EQ(window->txtIP->text(), bed->targetName);
        EXPECT_TRUE(kTimeText.match(window->lblPing->text()).hasMatch()) << window->lblPing->text().toStdString();
        EXPECT_EQ(window->statusPanel("pStatus").text(), "Idle");
    }
}

TEST_F(WindowOnBed, MultiPingListsPingsUntilEscape)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Choose(protocol, bed->targetName);
        // MPing runs until Escape, so the click would not return on its own. This timer fires
        // inside the loop that the click runs and sends Escape 2.5 s in, to the focused widget or
        // else to the window.
        QTimer::singleShot(2500, window.get(), [this] {
            QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
        });
        window->cmdMPing->click();
        // In 2.5 s at least two ping rows plus the Done row are expected. Each row but the last
        // must name the target address and carry a time in column 3.
        ASSERT_GE(Rows(), 3);
        for (int i = 0; i + 1 < Rows(); ++i) {
            EXPECT_EQ(Row(i)[1], bed->target);
            EXPECT_TRUE(kTimeText.match(Row(i)[3]).hasMatch()) << Row(i)[3].toStdString();
        }
        EXPECT_EQ(Row(Rows() - 1)[0], "Done");
        // Escape ends the multi-ping but must leave the window open.
        EXPECT_TRUE(window->isVisible());
    }
}

// An IPv6-only name: the same path, the same rows, IPv6 addresses.
TEST_F(WindowOnBed, Ipv6TraceReachesTheTargetInBothProtocols)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Choose(protocol, bed->target6Name);
        window->cmdTrace->click();
        EXPECT_EQ(window->txtIP->text(), bed->target6);
        ASSERT_EQ(Rows(), 5);
        // The addresses come from hops6, while the router names stay those of hopNames. Hop 4 is
        // the target and answers under target6Name.
        for (int hop = 0; hop < 4; ++hop)
            ExpectHopRow(Row(hop), hop + 1, bed->hops6[size_t(hop)],
                         hop == 3 ? bed->target6Name : bed->hopNames[size_t(hop)]);
        EXPECT_EQ(Row(4)[0], "Done");
        EXPECT_EQ(window->statusPanel("pStatus").text(), "Idle");
    }
}

TEST_F(WindowOnBed, Ipv6PingOfATypedAddressInBothProtocols)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        // Written out in full: shown and probed in its canonical form.
        Choose(protocol, "[" + QString(bed->target6).replace("::", ":0:0:0:0:") + "]");
        window->cmdPing->click();
        // Typed as an address, the target's IPv6 name comes back through reverse lookup.
        EXPECT_EQ(window->txtIP->text(), bed->target6Name);
        EXPECT_TRUE(kTimeText.match(window->lblPing->text()).hasMatch()) << window->lblPing->text().toStdString();
        EXPECT_EQ(window->statusPanel("pStatus").text(), "Idle");
    }
}

TEST_F(WindowOnBed, Ipv6MultiPingListsPingsUntilEscape)
{
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "UDP" : "ICMP");
        Choose(protocol, bed->target6Name);
        QTimer::singleShot(2500, window.get(), [this] {
            QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
        });
        window->cmdMPing->click();
        ASSERT_GE(Rows(), 3);
        for (int i = 0; i + 1 < Rows(); ++i) {
            EXPECT_EQ(Row(i)[1], bed->target6);
            EXPECT_TRUE(kTimeText.match(Row(i)[3]).hasMatch()) << Row(i)[3].toStdString();
        }
        EXPECT_EQ(Row(Rows() - 1)[0], "Done");
    }
}

// A target that falls silent for a few seconds during a multi-ping: its lost
// probes show in the statistics and in the graph. Root only (it switches the bed).
class MultiPingLossOnBed : public WindowFixture {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
        // Only the root run can toggle target echo, so the ordinary-user run skips this test.
        if (RunningAsOrdinaryUser()) GTEST_SKIP() << "switches the bed, which needs root";
        WindowFixture::SetUp();
        Open();
    }
};

TEST_F(MultiPingLossOnBed, SilentTargetShowsAsLossInStatisticsAndGraph)
{
    // Only ICMP (protocol 1) is run here.
    window->opProtocol[1]->click();
    window->txtDomain->setText(TheBed()->targetName);
    // Both lists set target-echo on, so the test starts with the target answering, and the second
    // list names on, never off.
    ScopedBedSwitch restore({"target-echo", "on"}, {"target-echo", "on"});
    // The timers work on the real clock. At 1.5 s echo goes off and the graph opens, at 4.5 s echo
    // comes back, and at 7.5 s Escape ends the run. This leaves about 3 s of unanswered probes
    // between answered ones.
    QTimer::singleShot(1500, window.get(), [this] {
        BedSwitch({"target-echo", "off"});
        window->cmdGraph->click();
    });
    QTimer::singleShot(4500, window.get(), [] { BedSwitch({"target-echo", "on"}); });
    QTimer::singleShot(7500, window.get(), [this] {
        QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
    });
    // The click returns only after the 7.5 s Escape, so everything below reads a finished run.
    window->cmdMPing->click();

    int noResponseRows = 0;
    for (int i = 0; i < window->lvTrace->topLevelItemCount(); ++i)
        noResponseRows += window->lvTrace->topLevelItem(i)->text(3) == "(no response)";
    const PingStatistics& statistics = window->pingMonitor->series().statistics();
    EXPECT_GE(noResponseRows, 1);
    // Each "(no response)" row must be exactly one lost probe. The run needs answers on both sides
    // of the gap and no failed sends.
    EXPECT_EQ(statistics.lost(), noResponseRows);
    EXPECT_GE(statistics.answered(), 2);
    EXPECT_EQ(statistics.failed(), 0);
    EXPECT_TRUE(window->lblStatistics->text().contains(QStringLiteral("lost %1 (").arg(noResponseRows)))
        << window->lblStatistics->text().toStdString();

    ASSERT_NE(window->pingMonitor->graph(), nullptr);
    EXPECT_TRUE(window->pingMonitor->graph()->isVisible());
    int lostInGraph = 0;
    // Summed over the columns that GraphColumns builds from the samples, the lost counts must
    // equal the silent rows, so bucketing neither drops nor doubles a loss.
    for (const GraphColumn& column : GraphColumns(window->pingMonitor->series().samples(), 400))
        lostInGraph += column.lost;
    EXPECT_EQ(lostInGraph, noResponseRows);
}

}  // namespace
