// The commands behind the window's buttons: Trace, Ping, MPing and Save.

#include "platform/icmp.h"
#include "platform/runtime.h"
#include "probes/icmp_echo.h"
#include "probes/icmp_trace.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/target_lookup.h"
#include "results/report.h"
#include "results/results_list.h"
#include "window/frmMain.h"

#include <QLocale>
#include <QTime>

namespace {

const QString kEchoData = QStringLiteral("ECHO_PING");
const QString kNoResponseText = QStringLiteral("(no response)");
const QString kProbeFailedText = QStringLiteral("(probe failed)");
constexpr float kNoResponseThreshold = 9000.0f;

// The time of day in the user's regional time format, without a time zone.
QString TimeOfDayText()
{
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale::system().toString(QTime::currentTime(), format.trimmed());
}

// What a UDP probe is sent to: the target's name, which the probe resolves as
// the lookup did; an IPv6 target's address itself, since the name of a typed
// address may also have an IPv4 address, which would come first.
const QString& UdpProbeTarget(const QString& targetAddress, const QString& targetHostName)
{
    return targetAddress.contains(QLatin1Char(':')) ? targetAddress : targetHostName;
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
        return {milliseconds, FormatMilliseconds(milliseconds, 2) + QStringLiteral("ms"), RowColor(milliseconds), {}};
    }
    static PingOutcome NoResponse() { return {NoResponseTime, kNoResponseText, RowColor(NoResponseTime), {}}; }
    static PingOutcome Failed(const QString& why)
    {
        return {NoResponseTime, kProbeFailedText, RowColor(NoResponseTime), why};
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

bool frmMain::UdpChosen() const
{
    return opProtocol[0]->isChecked();
}

void frmMain::SetStatusText(const QString& text)
{
    statusPanel(QStringLiteral("pStatus")).setText(text);
}

frmMain::PingOutcome frmMain::PingTarget(IcmpEchoReply& reply)
{
    if (UdpChosen()) {
        const float time = PingUDP(UdpProbeTarget(targetAddress, targetHostName), flags);
        if (time == ProbeNotMadeTime) return PingOutcome::Failed(LastProbeFailure());
        return PingOutcome::Timed(time);
    }
    const int32_t result = SendIcmpEcho(targetAddress, kEchoData, reply);
    if (result == -1)
        return PingOutcome::Failed(QStringLiteral("\"%1\" is not an IPv4 address that can be pinged.").arg(targetAddress));
    if (result == 0 && !icmp::LastOpenFailure().isEmpty()) return PingOutcome::Failed(icmp::LastOpenFailure());
    if (reply.Status() == icmp::IP_GENERAL_FAILURE) return PingOutcome::Failed(icmp::LastEchoFailure());
    if (reply.Status() != icmp::IP_SUCCESS) return PingOutcome::NoResponse();
    return PingOutcome::Timed(float(reply.RoundTripTime()));
}

void frmMain::cmdPing_Click()
{
    IcmpEchoReply reply;
    lblPing->setText(QString());
    if (!PumpAndCheckOpen() || !ResolveTargetOfWindow()) return;
    SetStatusText(QStringLiteral("Pinging..."));
    if (!PumpAndCheckOpen()) return;
    const PingOutcome outcome = PingTarget(reply);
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
        SetStatusText(TraceFailureText().isEmpty() ? QStringLiteral("Idle") : TraceFailureText());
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
    traceUsedUdp_ = UdpChosen();
    if (traceUsedUdp_)
        Trace(UdpProbeTarget(targetAddress, targetHostName), resultsList, flags);
    else
        TraceIcmp(targetAddress, resultsList, flags);
    flags.probeRunning = false;
}

QString frmMain::TraceFailureText() const
{
    const int rows = lvTrace->topLevelItemCount();
    if (rows == 0 || lvTrace->topLevelItem(rows - 1)->text(0) != QStringLiteral("ERROR!")) return {};
    if (traceUsedUdp_) return LastProbeFailure();
    // No handle, or an echo that could not be sent.
    return icmp::LastOpenFailure().isEmpty() ? icmp::LastEchoFailure() : icmp::LastOpenFailure();
}

void frmMain::cmdMPing_Click()
{
    SetCommandsEnabled(false);
    if (ResolveTargetOfWindow()) {
        SetCloseCancelRole(false);
        flags.multiPingRunning = true;
        lvTrace->setFocus();
        flags.abortRequested = false;
        RunMultiPing();
        flags.multiPingRunning = false;
        SetCloseCancelRole(true);
    }
    SetCommandsEnabled(true);
}

void frmMain::RunMultiPing()
{
    IcmpEchoReply reply;  // reused by every ICMP ping of the run
    lblPing->setText(QString());
    lvTrace->clear();
    lblTraceMPing->setText(QStringLiteral("Multi Ping"));
    lvTrace->headerItem()->setText(0, QStringLiteral("Time"));
    if (ResolveTargetOfWindow()) {
        SetStatusText(QStringLiteral("Pinging... (press ESC to abort)"));
        platform::PumpEvents();
        QString lastFailure;
        while (true) {
            const PingOutcome outcome = PingTarget(reply);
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

void frmMain::cmdSave_Click()
{
    SaveResultsWithDialog(this, cDlg, {lblTraceMPing->text(), *lvTrace, targetHostName, targetAddress},
                          pingMonitor->statisticsOfList());
}
