#pragma once
// The program's one window: its controls, the state the commands share, start-up
// with the stored preferences and the host-name cache, keys, and the close request.

#include "platform/gui/file_dialog.h"
#include "platform/gui/list_view.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "window/target_lookup.h"
#include "tracing/probe_network.h"
#include "tracing/socket_network.h"
#include "tracing/trace_names.h"
#include "window/ping_monitor.h"
#include "window/route_monitor_window.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

// The window's busy and abort flags. A command's worker thread reads the abort
// while the window's own handlers set it.
struct CommandFlags {
    std::atomic<bool> abortRequested = false;
    bool probeRunning = false;
    bool multiPingRunning = false;
    bool monitorRunning = false;
};

// Opens the probe network of a command: the real one, or in tests a simulated one.
using ProbeNetworkOpener = std::function<std::unique_ptr<tracing::ProbeNetwork>(
    tracing::Protocol protocol, const QString& targetAddress, QString& failure, int tcpPort)>;

class frmMain : public QWidget {
    Q_OBJECT

public:
    explicit frmMain(const QString& hostCacheFile = HostCacheFilePath(), QWidget* parent = nullptr);

    // Window state shared with the commands and probes.
    CommandFlags flags;
    QString targetAddress;
    QString targetHostName;
    HostCache hostCache;
    // Where the commands' probes go and where a trace's hop names come from.
    // Both are called on worker threads.
    ProbeNetworkOpener openProbeNetwork = tracing::OpenProbeNetwork;
    tracing::ReverseLookup lookUpHopName = tracing::SystemReverseLookup;
    // Where the route monitor's AS numbers come from, when the user asked for them.
    monitor::AsnLookup lookUpAsn = monitor::DnsAsnLookup;

    // Controls, under the names the rest of the program knows them by.
    QWidget* shpPicBack = new QWidget(this);
    QWidget* shpPicDiv = new QWidget(this);
    QLabel* picLogo = new QLabel(this);
    QLabel* Label1 = new QLabel(this);
    QLineEdit* txtDomain = new QLineEdit(this);
    QPushButton* cmdTrace = new QPushButton(this);
    QPushButton* cmdPing = new QPushButton(this);
    QPushButton* cmdMPing = new QPushButton(this);
    QPushButton* cmdMonitor = new QPushButton(this);
    QLabel* lblResult = new QLabel(this);
    QLabel* lblPing = new QLabel(this);
    QLineEdit* txtIP = new QLineEdit(this);
    QLabel* lblTraceMPing = new QLabel(this);
    ListView* lvTrace = new ListView(this);
    QGroupBox* frameProtocol = new QGroupBox(this);
    // Index 0 is UDP, index 1 ICMP (in the frame), index 2 TCP (below Save, the
    // frame being full); exactly one is down. The TCP port shows while TCP is.
    std::array<QPushButton*, 3> opProtocol{new QPushButton(frameProtocol), new QPushButton(frameProtocol),
                                           new QPushButton(this)};
    QSpinBox* txtTcpPort = new QSpinBox(this);
    QButtonGroup* opProtocolGroup = new QButtonGroup(this);
    QPushButton* cmdSave = new QPushButton(this);
    QPushButton* cmdClose = new QPushButton(this);
    QStatusBar* sbInfo = new QStatusBar(this);
    // Added beside the original controls: the multi-ping's statistics right of the
    // list title, and the button that opens its latency graph.
    QLabel* lblStatistics = NewElidingLabel(this);
    QPushButton* cmdGraph = new QPushButton(this);
    QTimer* tmrAutoClose = new QTimer(this);
    // The save dialog, prepared by the Save command before it is shown.
    platform::SaveDialogRequest cDlg;

    // The row routines' view of this window's list and cache.
    ResultsList resultsList{*lvTrace, hostCache};
    // The multi-ping's statistics and graph, fed a row at a time.
    PingMonitor* pingMonitor = new PingMonitor(*lvTrace, *lblStatistics, *this);
    // The route monitor's window, made by its first run.
    RouteMonitorWindow* routeMonitor = nullptr;

    // A status bar panel by its key ("pStatus").
    QLabel& statusPanel(const QString& key);

    // Enables or disables cmdClose, cmdSave, cmdMPing, cmdMonitor, cmdTrace and
    // cmdPing, in that order, and the TCP port: a command reads it as it starts.
    void SetCommandsEnabled(const bool& enabled);

    // While cmdClose has the cancel role, ESC presses it. Trace and multi-ping take
    // the role away while they run.
    void SetCloseCancelRole(bool cancel) { closeHasCancelRole_ = cancel; }
    bool CloseHasCancelRole() const { return closeHasCancelRole_; }

    // True once a close request has let the window go; a command still on the
    // stack then ends at its next event pump.
    bool IsClosed() const { return closed_; }

public slots:
    void cmdTrace_Click();
    void cmdPing_Click();
    void cmdMPing_Click();
    void cmdMonitor_Click();
    void cmdSave_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void CreateControls();
    void CreateList();
    void CreateProtocolFrame();
    void CreateTcpChoice();
    void CreateStatusBar();
    void StampNewRows();
    void ConnectHandlers();
    void Load();
    void RestorePlacement();
    void CentreOnScreen();
    void SavePreferences();
    QPushButton* DefaultButtonFor(QWidget* focused) const;
    void FitLabelsToText();

    // The commands (commands.cpp).
    struct PingOutcome;
    TargetLookup TargetLookupControls();
    bool ResolveTargetOfWindow();
    bool PumpAndCheckOpen();
    tracing::Protocol ChosenProtocol() const;
    void SetStatusText(const QString& text);
    PingOutcome PingTarget(bool abortable);
    void ShowPingText(const PingOutcome& outcome);
    void RunTrace();
    QString TraceToTarget();
    void RunUntilStopped(bool& running, const std::function<void()>& run);
    void RunMultiPing();
    void WaitOneSecondOrAbort();
    void RunRouteMonitor();
    bool CommandRunning() const { return flags.probeRunning || flags.multiPingRunning || flags.monitorRunning; }

    QString hostCacheFile_;
    bool closed_ = false;
    tracing::Protocol traceProtocol_ = tracing::Protocol::Udp;
    QString traceFailure_;  // why the last trace's probes failed or were not made
    bool closeHasCancelRole_ = true;
    std::map<QString, QLabel*> statusPanels_;
};
