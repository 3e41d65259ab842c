// The commands behind the window's buttons: Trace, Ping, MPing, Monitor and Save.

#include "platform/blocking_step.h"
#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "window/target_lookup.h"
#include "window/saved_results.h"
#include "window/results_list.h"
#include "monitor/route_monitor.h"
#include "tracing/ping_once.h"
#include "tracing/trace_names.h"
#include "window/frmMain.h"
#include "window/route_monitor_window.h"
#include "window/trace_rows.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocale>
#include <QTime>
#include <exception>
#include <thread>

namespace {

constexpr float kNoResponseThreshold = 9000.0f;

// Runs work on a worker thread while the GUI thread runs an event loop that
// handles everything, user input included, so ESC is seen at once (the work
// reads the abort flag). Returns once the work has ended and every call it
// queued for the GUI thread has run.
void RunWhileHandlingInput(const std::function<void()>& work)
{
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// What one ping gave: its time, the text shown for it, the row colour, and
// why no probe could be made (empty when one was made).
struct frmMain::PingOutcome {
    float time = 0;
    QString text;
    QColor colour;
    QString failure;

    static PingOutcome Timed(float milliseconds)
    {
        if (milliseconds > kNoResponseThreshold) return NoResponse();
        return {milliseconds, MillisecondsText(milliseconds), RowColor(milliseconds), {}};
    }
    static PingOutcome NoResponse() { return {kLostProbeTime, kNoResponseText, RowColor(kLostProbeTime), {}}; }
    static PingOutcome Failed(const QString& why)
    {
        return {kLostProbeTime, kProbeFailedText, RowColor(kLostProbeTime), why};
    }
    PingStatus status() const
    {
        if (text == kProbeFailedText) return PingStatus::ProbeFailed;
        return text == kNoResponseText ? PingStatus::NoResponse : PingStatus::Answered;
    }
};

TargetLookup frmMain::TargetLookupControls()
{
    return {*txtDomain, *txtIP,    *lblResult,    *lblPing,      statusPanel(QStringLiteral("pStatus")),
            hostCache,  targetAddress, targetHostName};
}

bool frmMain::ResolveTargetOfWindow()
{
    TargetLookup lookup = TargetLookupControls();
    return ResolveTarget(lookup) && !IsClosed();
}

bool frmMain::PumpAndCheckOpen()
{
    platform::PumpEvents();
    return !IsClosed();
}

tracing::Protocol frmMain::ChosenProtocol() const
{
    if (opProtocol[2]->isChecked()) return tracing::Protocol::Tcp;
    return opProtocol[0]->isChecked() ? tracing::Protocol::Udp : tracing::Protocol::Icmp;
}

void frmMain::SetStatusText(const QString& text)
{
    statusPanel(QStringLiteral("pStatus")).setText(text);
}

// One ping over a network opened for it, so each ping follows the protocol
// chosen at that moment. An abortable ping (the multi-ping's) handles user
// input while it waits; a single ping holds it back until it is done.
frmMain::PingOutcome frmMain::PingTarget(bool abortable)
{
    const tracing::Protocol protocol = ChosenProtocol();
    const int tcpPort = txtTcpPort->value();
    const QString address = targetAddress;
    const ProbeNetworkOpener open = openProbeNetwork;
    const std::atomic<bool> notAborted = false;
    const std::atomic<bool>& abort = abortable ? flags.abortRequested : notAborted;
    tracing::PingResult result;
    const auto ping = [&] {
        std::unique_ptr<tracing::ProbeNetwork> network = open(protocol, address, result.failure, tcpPort);
        if (!network) return;
        const tracing::PingParameters parameters = tracing::PingParametersOf(protocol);
        result = tracing::PingOnce(*network, parameters.ttl, parameters.waitMs, abort);
    };
    if (abortable)
        RunWhileHandlingInput(ping);
    else
        platform::RunBlocking(ping);
    if (!result.failure.isEmpty()) return PingOutcome::Failed(result.failure);
    // Only the target's echo reply answers an echo, and only the target's own
    // connect or RST a TCP probe; any answer quoting it answers a datagram.
    const bool udp = protocol == tracing::Protocol::Udp;
    if (!result.answered || (!udp && result.kind != tracing::AnswerKind::Reached)) return PingOutcome::NoResponse();
    const double roundTripMs =
        protocol == tracing::Protocol::Icmp ? WholeMilliseconds(result.roundTripMs) : result.roundTripMs;
    return PingOutcome::Timed(float(roundTripMs));
}

void frmMain::cmdPing_Click()
{
    lblPing->setText(QString());
    if (!PumpAndCheckOpen() || !ResolveTargetOfWindow()) return;
    SetStatusText(QStringLiteral("Pinging..."));
    if (!PumpAndCheckOpen()) return;
    const PingOutcome outcome = PingTarget(false);
    ShowPingText(outcome);
    SetStatusText(outcome.failure.isEmpty() ? QStringLiteral("Idle") : outcome.failure);
    txtDomain->setFocus();
}

void frmMain::ShowPingText(const PingOutcome& outcome)
{
    QPalette palette = lblPing->palette();
    palette.setColor(QPalette::WindowText, outcome.failure.isEmpty() ? this->palette().color(QPalette::WindowText)
                                                                      : outcome.colour);
    lblPing->setPalette(palette);
    lblPing->setText(outcome.text);
}

void frmMain::cmdTrace_Click()
{
    SetCommandsEnabled(false);
    if (ResolveTargetOfWindow()) {
        SetCloseCancelRole(false);
        SetStatusText(QStringLiteral("Performing Traceroute... (press ESC to abort)"));
        // A close handled before the busy flag is set has already let the window go.
        if (PumpAndCheckOpen()) RunTrace();
        SetStatusText(traceFailure_.isEmpty() ? QStringLiteral("Idle") : traceFailure_);
        SetCloseCancelRole(true);
    }
    SetCommandsEnabled(true);
}

void frmMain::RunTrace()
{
    flags.probeRunning = true;
    flags.abortRequested = false;
    lblTraceMPing->setText(QStringLiteral("Trace Route"));
    lvTrace->headerItem()->setText(0, QStringLiteral("Hop"));
    lvTrace->clear();
    traceProtocol_ = ChosenProtocol();
    traceFailure_ = TraceToTarget();
    flags.probeRunning = false;
}

// The trace runs on a worker thread, its names are looked up beside it, and
// its rows come to the list as they settle. Returns why probes failed or could
// not be made, empty when all went out.
QString frmMain::TraceToTarget()
{
    const tracing::TraceOptions options{traceProtocol_, targetAddress};
    const int tcpPort = txtTcpPort->value();
    const ProbeNetworkOpener open = openProbeNetwork;
    const tracing::ReverseLookup lookup = lookUpHopName;
    TraceRows rows(resultsList, options.protocol);
    QObject receiver;  // its queued calls go with it
    QueuedTraceSink toGuiThread(receiver, rows);
    RunWhileHandlingInput([&] {
        QString failure;
        const std::unique_ptr<tracing::ProbeNetwork> network =
            open(options.protocol, options.target, failure, tcpPort);
        if (!network) return toGuiThread.TraceEnded(QStringLiteral("ERROR!"), failure);
        // The host cache is the trace's until it ends: the window leaves it alone while a command runs.
        tracing::TraceNames withNames(toGuiThread, hostCache, flags.abortRequested, lookup);
        tracing::RunTrace(*network, options, withNames, flags.abortRequested);
    });
    QCoreApplication::sendPostedEvents(&receiver);
    return rows.failure();
}

// A command that runs until stopped: the other commands wait, and ESC stops
// it rather than closing the window.
void frmMain::RunUntilStopped(bool& running, const std::function<void()>& run)
{
    SetCommandsEnabled(false);
    if (ResolveTargetOfWindow()) {
        SetCloseCancelRole(false);
        running = true;
        flags.abortRequested = false;
        run();
        running = false;
        SetCloseCancelRole(true);
    }
    SetCommandsEnabled(true);
}

void frmMain::cmdMPing_Click()
{
    RunUntilStopped(flags.multiPingRunning, [this] {
        lvTrace->setFocus();
        RunMultiPing();
    });
}

void frmMain::RunMultiPing()
{
    lblPing->setText(QString());
    lvTrace->clear();
    lblTraceMPing->setText(QStringLiteral("Multi Ping"));
    lvTrace->headerItem()->setText(0, QStringLiteral("Time"));
    if (ResolveTargetOfWindow()) {
        SetStatusText(QStringLiteral("Pinging... (press ESC to abort)"));
        platform::PumpEvents();
        QString lastFailure;
        while (true) {
            const PingOutcome outcome = PingTarget(true);
            if (flags.abortRequested) break;  // ended by ESC in its wait: neither answered nor lost
            if (!outcome.failure.isEmpty()) lastFailure = outcome.failure;
            AddTimedRow(resultsList, TimeOfDayText(), targetAddress, outcome.text, outcome.colour);
            pingMonitor->Record(outcome.status(), outcome.time);
            ShowPingText(outcome);
            WaitOneSecondOrAbort();
            if (flags.abortRequested) break;
        }
        SetStatusText(lastFailure.isEmpty() ? QStringLiteral("Idle") : lastFailure);
    }
    AddMessageRow(resultsList, QStringLiteral("Done"));
}

void frmMain::WaitOneSecondOrAbort()
{
    // A monotonic clock: a wait across midnight lasts one second like any other.
    const double start = platform::MonotonicSeconds();
    while (!flags.abortRequested) {
        const double left = 1.0 - (platform::MonotonicSeconds() - start);
        if (left <= 0) break;
        platform::PumpEventsWaiting(int(left * 1000) + 1);
    }
}

void frmMain::cmdMonitor_Click()
{
    RunUntilStopped(flags.monitorRunning, [this] { RunRouteMonitor(); });
}

// Rounds run on a worker thread until ESC, Stop or a close; the monitor's
// window takes them as they finish.
void frmMain::RunRouteMonitor()
{
    if (!routeMonitor) routeMonitor = new RouteMonitorWindow(flags.abortRequested, this);
    monitor::MonitorOptions options;
    options.protocol = ChosenProtocol();
    options.target = targetAddress;
    const int tcpPort = txtTcpPort->value();
    // The host cache is the run's until it ends: the window leaves it alone while a command runs.
    options.hostNames = &hostCache;
    options.lookUpAsns = routeMonitor->lookUpAsns();
    options.reverseLookup = lookUpHopName;
    options.asnLookup = lookUpAsn;
    routeMonitor->Begin(targetAddress, targetHostName);
    SetStatusText(QStringLiteral("Monitoring the route... (press ESC to stop)"));
    const ProbeNetworkOpener open = openProbeNetwork;
    QObject receiver;  // its queued calls go with it
    QueuedMonitorSink toGuiThread(receiver, *routeMonitor);
    RunWhileHandlingInput([&] {
        QString failure;
        const std::unique_ptr<tracing::ProbeNetwork> network = open(options.protocol, options.target, failure, tcpPort);
        if (!network) return toGuiThread.MonitorEnded(failure);
        monitor::MonitorOptions fitted = options;
        fitted.intervalSeconds = monitor::FittedIntervalSeconds(*network, options);
        monitor::RunMonitor(*network, fitted, toGuiThread, flags.abortRequested);
    });
    QCoreApplication::sendPostedEvents(&receiver);
    SetStatusText(routeMonitor->failure().isEmpty() ? QStringLiteral("Idle") : routeMonitor->failure());
}

void frmMain::cmdSave_Click()
{
    SaveResultsWithDialog(this, cDlg, {lblTraceMPing->text(), *lvTrace, targetHostName, targetAddress},
                          pingMonitor->statisticsOfList());
}
