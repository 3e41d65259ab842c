#pragma once
// The multi-ping's running account: each row's outcome goes into the series,
// whose statistics the window shows under the list title and whose round
// trips the latency graph draws. Emptying the list starts a new account.

#include "results/ping_statistics.h"
#include "window/latency_graph.h"

#include <QObject>
#include <QPointer>

class QLabel;
class ListView;
class QWidget;

// A one-line label that ends its text with "..." where it is cut short.
QLabel* NewElidingLabel(QWidget* parent);

class PingMonitor : public QObject {
public:
    PingMonitor(ListView& list, QLabel& lblStatistics, QWidget& window);

    // One ping of the run, in the order of its row.
    void Record(PingStatus status, float milliseconds);
    const PingSeries& series() const { return series_; }
    // The statistics of the multi-ping the list holds; null when it holds none.
    const PingStatistics* statisticsOfList() const;

    // Opens the graph (or brings it forward); it stays open and follows the run.
    void ShowGraph();
    LatencyGraph* graph() const { return graph_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Reset();

    QLabel& lblStatistics_;
    QWidget& window_;
    PingSeries series_;
    QPointer<LatencyGraph> graph_;
};
