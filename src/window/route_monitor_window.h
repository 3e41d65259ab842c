#pragma once
// The route monitor's own window: the per-hop table that keeps counting, the
// selected hop's latency over time, the route's changes, and Save. The run
// goes on on another thread; its calls come here queued, on the GUI thread.

#include "monitor/route_monitor.h"
#include "platform/gui/file_dialog.h"
#include "results/ping_statistics.h"

#include <QObject>
#include <QWidget>
#include <atomic>

class LatencyGraph;
class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The hop table's columns, in order.
enum HopColumn {
    kHopNumber,
    kHopAddress,
    kHopHost,
    kHopAsn,
    kHopLoss,
    kHopSent,
    kHopReceived,
    kHopLast,
    kHopAverage,
    kHopBest,
    kHopWorst,
    kHopStdev,
    kHopJitter,
    kHopRecent,
    kHopColumns
};

// How many of a hop's latest round trips its strip shows.
constexpr int kRecentRoundTrips = 40;

class RouteMonitorWindow final : public QWidget, public monitor::MonitorSink {
public:
    // `abort` ends the run: the window's Stop, ESC and close set it.
    RouteMonitorWindow(std::atomic<bool>& abort, QWidget* parent);

    // Empties the window for a new run to the target and shows it.
    void Begin(const QString& targetAddress, const QString& targetHostName);
    bool running() const { return running_; }
    // The preference "Look up AS numbers", off until the user turns it on.
    bool lookUpAsns() const;
    // Why the last run could not go on; empty when it ran until stopped.
    const QString& failure() const { return failure_; }
    const monitor::RouteRecord& record() const { return record_; }
    // The selected hop's samples, as its graph draws them.
    const PingSeries& selectedHopSeries() const { return selectedSeries_; }

    void RoundFinished(const monitor::Round& round) override;
    void NameFound(const QString& address, const QString& name) override;
    void AsnFound(const QString& address, uint32_t asn) override;
    void MonitorEnded(const QString& failure) override;

    // Controls, named as the tests and the rest of the program know them.
    QLabel* lblTarget;
    QTreeWidget* lvHops;
    QLabel* lblGraph;
    LatencyGraph* graHop;
    QTreeWidget* lvChanges;
    QCheckBox* chkAsn;
    QPushButton* cmdStop;
    QPushButton* cmdSave;
    QPushButton* cmdClose;
    QLabel* lblStatus;
    // The save dialog, prepared by Save before it is shown.
    platform::SaveDialogRequest cDlg;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void LayOut();
    void ShowRecord();
    void ShowHop(QTreeWidgetItem& row, const monitor::HopStatistics& hop);
    void ShowNewChanges();
    void SelectHop();
    void FollowSelectedHop();
    void Save();
    void ShowStatus();

    std::atomic<bool>& abort_;
    monitor::RouteRecord record_;
    bool running_ = false;
    QString failure_;
    int selectedHop_ = 0;  // 0: none
    PingSeries selectedSeries_;
};

// Passes every call on to `onGuiThread` through a queued call on `receiver`,
// in the order the calls come, whatever thread makes them.
class QueuedMonitorSink final : public monitor::MonitorSink {
public:
    QueuedMonitorSink(QObject& receiver, monitor::MonitorSink& onGuiThread) : receiver_(receiver), next_(onGuiThread) {}

    void RoundFinished(const monitor::Round& round) override;
    void NameFound(const QString& address, const QString& name) override;
    void AsnFound(const QString& address, uint32_t asn) override;
    void MonitorEnded(const QString& failure) override;

private:
    QObject& receiver_;
    monitor::MonitorSink& next_;
};
