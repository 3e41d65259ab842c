/*
 * Keeps the multi-ping's series and its displays in step. Record appends a timestamped sample,
 * refreshes the statistics label and repaints any open graph. A reset of the list's model calls
 * Reset, which empties the series and hides the label. The graph window is created on the first
 * ShowGraph, parented to the main window, and held through a QPointer, which reads null once the
 * graph object is destroyed. An event filter on the main window closes the graph when the program
 * hides that window.
 */
#include "window/ping_monitor.h"

#include "platform/gui/list_view.h"
#include "window/latency_graph.h"

#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <algorithm>

namespace {

class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Paints the text itself, elided to the contents width, so a long summary ends in an ellipsis;
    // the tooltip set in Record still holds the full text.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// Beside the window (right, left, below, above) where the graph fits on the
// window's screen without covering it; elsewhere the window system places it.
void PlaceBesideWindow(QWidget& graph, const QWidget& window)
{
    if (!window.screen()) return;
    const QRect screen = window.screen()->availableGeometry();
    const QRect frame = window.frameGeometry();
    const QSize size = graph.size();
    // Candidates are tried in this order, and the first that passes wins.
    for (const QPoint place : {QPoint(frame.right() + 1, frame.top()), QPoint(frame.left() - size.width(), frame.top()),
                               QPoint(frame.left(), frame.bottom() + 1), QPoint(frame.left(), frame.top() - size.height())}) {
        // Each candidate is slid back within the available area, then rejected if sliding made it
        // overlap the window's frame.
        const QRect onScreen(QPoint(std::clamp(place.x(), screen.left(), screen.right() + 1 - size.width()),
                                    std::clamp(place.y(), screen.top(), screen.bottom() + 1 - size.height())),
                             size);
        if (screen.contains(onScreen) && !onScreen.intersects(frame)) {
            graph.move(onScreen.topLeft());
            return;
        }
    }
}

}  // namespace

QLabel* NewElidingLabel(QWidget* parent)
{
    return new ElidingLabel(parent);
}

PingMonitor::PingMonitor(ListView& list, QLabel& lblStatistics, QWidget& window)
    : QObject(&window), lblStatistics_(lblStatistics), window_(window)
{
    // Emptying the list resets the model, which starts a new account; the connection lasts only as
    // long as this object, its receiver.
    connect(list.model(), &QAbstractItemModel::modelReset, this, &PingMonitor::Reset);
    // This object is a child of the window and also filters its events, so the window owns it.
    window.installEventFilter(this);
    // Resetting at construction keeps the statistics label hidden until the first ping.
    Reset();
}

bool PingMonitor::eventFilter(QObject* watched, QEvent* event)
{
    // The window was closed or hidden by the program (a minimised window's
    // hide comes from the system): the graph goes with it, so the program
    // ends when its window closes.
    if (watched == &window_ && event->type() == QEvent::Hide && !event->spontaneous() && graph_) graph_->close();
    // The event is passed on unchanged; the filter only watches it.
    return QObject::eventFilter(watched, event);
}

void PingMonitor::Record(PingStatus status, float milliseconds)
{
    // Each sample carries the time it was recorded, and the graph spreads samples along x by this
    // time.
    series_.Add({QDateTime::currentMSecsSinceEpoch(), milliseconds, status});
    const QString summary = series_.statistics().Summary();
    lblStatistics_.setText(summary);
    lblStatistics_.setToolTip(summary);
    lblStatistics_.show();
    if (graph_) graph_->update();
}

const PingStatistics* PingMonitor::statisticsOfList() const
{
    // With no samples, the statistics are reported as absent rather than as zeros.
    return series_.samples().empty() ? nullptr : &series_.statistics();
}

void PingMonitor::ShowGraph()
{
    if (!graph_) {
        // Created and placed only on first use; later calls only show and raise it, so a graph the
        // user moved stays where they put it.
        graph_ = new LatencyGraph(series_, &window_);
        PlaceBesideWindow(*graph_, window_);
    }
    graph_->show();
    graph_->raise();
    graph_->activateWindow();
}

void PingMonitor::Reset()
{
    series_.Clear();
    lblStatistics_.clear();
    lblStatistics_.hide();
    if (graph_) graph_->update();
}
