// The window while a probe waits: each echo of a scripted ICMP library takes a
// quarter of a second on the worker thread, and a GUI timer acts during it as
// the window system would (paints, resizes, keys, close requests).
#include "../unit/scripted_icmp.h"
#include "platform/blocking_step.h"
#include "window_fixture.h"

#include <QTimer>
#include <atomic>
#include <chrono>
#include <qpa/qwindowsysteminterface.h>
#include <thread>

namespace {

constexpr const char* kTarget = "192.0.2.10";
constexpr const char* kRouter = "192.0.2.1";

class WindowDuringWaits : public WindowFixture {
protected:
    ScriptedNameService dns;
    ScriptedIcmp icmpNet;
    std::atomic<int> echoUnderway{-1};  // the echo now waiting on the worker, -1 for none
    QTimer ticks;
    // Runs on the GUI thread at every tick while echo n waits.
    std::function<void(int n)> whileEchoWaits = [](int) {};

    void SetUp() override
    {
        WindowFixture::SetUp();
        platform::SetScriptedStepsOnWorker(true);
        dns.add("target.test", kTarget);
        dns.add("r1.test", kRouter);
        // Runs on the worker and touches nothing but the flag.
        icmpNet.during = [this](size_t n) {
            echoUnderway = int(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            echoUnderway = -1;
        };
        // The router answers TTL 1, the target from TTL 2 on.
        icmpNet.answer = [](size_t, uint8_t ttl) {
            if (ttl == 1) return ScriptedIcmp::Answer{Ipv4(kRouter), 12, icmp::IP_TTL_EXPIRED_TRANSIT};
            return ScriptedIcmp::Answer{Ipv4(kTarget), 25, icmp::IP_SUCCESS};
        };
        QObject::connect(&ticks, &QTimer::timeout, [this] {
            if (const int n = echoUnderway; n >= 0) whileEchoWaits(n);
        });
        ticks.start(5);
        Open();
        window->opProtocol[1]->click();
        window->txtDomain->setText(QStringLiteral("target.test"));
    }

    void TearDown() override { platform::SetScriptedStepsOnWorker(false); }

    std::vector<QStringList> FirstColumn() const { return RowTexts(*window->lvTrace, {0}); }
};

TEST_F(WindowDuringWaits, PaintsLaysOutAndRunsTimersWhileAProbeWaits)
{
    int ticksInEcho = 0;
    bool paintedInEcho = false;
    const QRect closeBefore = window->cmdClose->geometry();
    QRect closeInEcho;
    struct PaintSpy : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint) onPaint();
            return false;
        }
    } spy;
    spy.onPaint = [&] { paintedInEcho = paintedInEcho || echoUnderway >= 0; };
    window->installEventFilter(&spy);
    whileEchoWaits = [&](int n) {
        if (n != 0) return;
        if (ticksInEcho++ == 0) {
            window->resize(window->width() + 60, window->height() + 40);
            window->update();
        }
        closeInEcho = window->cmdClose->geometry();
    };

    window->cmdTrace->click();

    EXPECT_GE(ticksInEcho, 2);
    EXPECT_TRUE(paintedInEcho);
    // The layout pass moved the Close button with the window's new size.
    EXPECT_EQ(closeInEcho.topLeft(), closeBefore.topLeft() + QPoint(60, 40));
    EXPECT_EQ(FirstColumn(), (std::vector<QStringList>{{"1"}, {"2"}, {"Done"}}));
}

TEST_F(WindowDuringWaits, EscapeDuringAProbeIsHandledAfterItAndAbortsTheTrace)
{
    // Every TTL answers from another router: only ESC ends this trace.
    icmpNet.answer = [](size_t, uint8_t ttl) {
        return ScriptedIcmp::Answer{Ipv4(kRouter) + (uint32_t(ttl) << 24), 5, icmp::IP_TTL_EXPIRED_TRANSIT};
    };
    bool pressed = false;
    bool handledInEcho = false;
    whileEchoWaits = [&](int n) {
        handledInEcho = handledInEcho || window->flags.abortRequested;
        if (n != 1 || pressed) return;
        pressed = true;
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window->windowHandle(), QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window->windowHandle(), QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    };

    window->cmdTrace->click();

    ASSERT_TRUE(pressed);
    EXPECT_FALSE(handledInEcho);
    EXPECT_EQ(FirstColumn(), (std::vector<QStringList>{{"1"}, {"2"}, {"Aborted!"}}));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowDuringWaits, CloseDuringAProbeWaitsForTheProbeThenForTheTrace)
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
        window->opProtocol[1]->click();
        window->txtDomain->setText(QStringLiteral("target.test"));
        bool requested = false;
        bool handledInEcho = false;
        const int firstEcho = int(icmpNet.echoes.size());
        whileEchoWaits = [&](int n) {
            handledInEcho = handledInEcho || window->flags.abortRequested || !window->isVisible();
            if (n != firstEcho || requested) return;
            requested = true;
            request(*window);
        };

        window->cmdTrace->click();

        ASSERT_TRUE(requested);
        EXPECT_FALSE(handledInEcho);
        EXPECT_EQ(FirstColumn(), (std::vector<QStringList>{{"1"}, {"Aborted!"}}));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
        EXPECT_EQ(Stored("Protocol").toString(), "0");
    }
}

}  // namespace
