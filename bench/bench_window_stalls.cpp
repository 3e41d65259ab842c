// How long the GUI thread goes without handling window events while the real
// window runs one command: a 10 ms timer on the GUI thread notes the gap between
// two of its runs; the longest gap and the count of gaps over 50 ms are printed.
// Run it inside the test bed's client namespace; bench/window_stalls.sh sets the
// bed up for each case.
//
//   bench_window_stalls LABEL trace|ping|mping udp|icmp TARGET [CYCLES]
//
// mping presses ESC once CYCLES rows (default 10) are in the list.

#include "bench_main.h"
#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "window/frmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int kTickMs = 10;
constexpr double kStallMs = 50;

class GapMeter {
public:
    explicit GapMeter(std::function<void()> onTick) : onTick_(std::move(onTick))
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kTickMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }

    void Start()
    {
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void Stop()
    {
        Tick();
        timer_.stop();
    }

    double longestMs = 0;
    int stalls = 0;
    double totalSeconds() const { return last_ / 1000.0; }

private:
    void Tick()
    {
        const double now = double(clock_.nsecsElapsed()) / 1e6;
        const double gap = now - last_;
        last_ = now;
        longestMs = std::max(longestMs, gap);
        if (gap > kStallMs) ++stalls;
        onTick_();
    }

    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    std::function<void()> onTick_;
};

void PressEscape(frmMain& window)
{
    QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
}

QPushButton* CommandButton(frmMain& window, const QString& command)
{
    if (command == QLatin1String("trace")) return window.cmdTrace;
    if (command == QLatin1String("ping")) return window.cmdPing;
    if (command == QLatin1String("mping")) return window.cmdMPing;
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    UseScratchHome(home);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        // Without a bed there is nothing to wait for.
        std::printf("bench_window_stalls: run bench/window_stalls.sh BUILD_DIR as root (or: %s LABEL "
                    "trace|ping|mping udp|icmp TARGET [CYCLES] inside the bed)\n",
                    argv[0]);
        return 0;
    }
    const QString label = args[1];
    const int cycles = args.size() > 5 ? args[5].toInt() : 10;

    frmMain window(home.filePath(QStringLiteral("cache.dat")));
    window.show();
    window.opProtocol[args[3] == QLatin1String("udp") ? 0 : 1]->click();
    window.txtDomain->setText(args[4]);
    QPushButton* button = CommandButton(window, args[2]);
    if (!button) return 2;

    const bool multiPing = button == window.cmdMPing;
    bool escapeSent = false;
    GapMeter meter([&] {
        if (multiPing && !escapeSent && window.lvTrace->topLevelItemCount() >= cycles) {
            escapeSent = true;
            PressEscape(window);
        }
    });
    QTimer::singleShot(200, [&] {
        meter.Start();
        button->click();
        meter.Stop();
        app.quit();
    });
    app.exec();

    const int rows = window.lvTrace->topLevelItemCount();
    std::printf("%-34s longest gap %7.1f ms, gaps over 50 ms: %3d, %5.1f s, %2d rows (last \"%s\"), "
                "txtIP \"%s\"\n",
                qPrintable(label), meter.longestMs, meter.stalls, meter.totalSeconds(), rows,
                rows ? qPrintable(window.lvTrace->topLevelItem(rows - 1)->text(0)) : "",
                qPrintable(window.txtIP->text()));
    return 0;
}
