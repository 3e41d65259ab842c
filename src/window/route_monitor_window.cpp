/*
 * Shows a running route monitor in its own window. Each finished round is added to the record, the
 * hop table is rewritten from the record's statistics, new route changes are appended below, and
 * the selected hop's graph gets the newest sample. Calls from the monitor's thread reach
 * RoundFinished, NameFound, AsnFound and MonitorEnded through QueuedMonitorSink, which posts each
 * one as a queued call on a receiver object. Begin must come before any round, since it resets the
 * record, both tables and the selection. Stop, ESC and closing only set the shared abort flag, and
 * running_ stays true until MonitorEnded arrives.
 */
#include "window/route_monitor_window.h"

#include "platform/gui/gui_runtime.h"
#include "results/export.h"
#include "results/modFileHandling.h"
#include "window/results_list.h"
#include "window/latency_graph.h"
#include "window/preferences.h"
#include "window/trace_rows.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Stored as the strings "1" and "0"; a missing or unparseable value reads as off.
const QString kAsnPreference = QStringLiteral("LookUpAsNumbers");
const QColor kLimitedLossColour(150, 150, 150);
// Three pixels per round trip plus the delegate's three-pixel inset on each side: 3 * 40 + 6 =
// 126, which leaves a 120-pixel area, a step of 3 and two-pixel bars with a one-pixel gap.
constexpr int kStripColumnWidth = 3 * kRecentRoundTrips + 6;

const QString kLimitedLossTip = QStringLiteral(
    "Answers limited: the hops after this one lose nothing, so this router limits its own answers "
    "(it still forwards the traffic). Not a fault on the route.");
const QString kRealLossTip =
    QStringLiteral("Real loss: it carries on to the hops after this one, up to the target.");

QString Milliseconds(double ms)
{
    // Always two decimals, so 12.5 shows as "12.50" and the right-aligned columns line up.
    return QString::number(ms, 'f', 2);
}

// A round trip as the strip keeps it: negative for a lost probe.
QList<float> StripValues(const std::vector<PingSample>& samples)
{
    QList<float> values;
    for (const PingSample& sample : samples)
        values.append(sample.status == PingStatus::Answered ? sample.milliseconds : -1.0f);
    return values;
}

// The hop's latest round trips, newest at the right, in the list's colours: a
// bar as high as its round trip against the strip's slowest, a lost probe a
// full bar in the colour of a row that got no answer, cross-hatched dark so it
// is not read as a slow answer.
class RecentStripDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The base class paints the cell's background and selection; the empty index keeps it from
        // drawing any of the item's own data over the bars.
        QStyledItemDelegate::paint(painter, option, QModelIndex());
        const QList<float> values = index.data(Qt::UserRole).value<QList<float>>();
        if (values.isEmpty()) return;
        const QRect area = option.rect.adjusted(3, 2, -3, -2);
        // The floor of 1 keeps the scale above zero: lost probes are -1 and never raise it, so
        // with every probe lost the divisor is still 1.
        const float slowest = std::max(1.0f, *std::max_element(values.begin(), values.end()));
        // With the fixed 126-pixel column this gives 3; in a column narrower than 40 pixels it
        // stays 1, and the loop below runs out of room first.
        const int step = std::max(1, area.width() / kRecentRoundTrips);
        const int barWidth = std::max(1, step - 1);  // a pixel between bars where there is room
        int right = area.right() + 1;
        // Bars are placed from the newest value leftwards, one step at a time, and the loop stops
        // once the next bar would start left of the area, so the oldest values are dropped when
        // they don't fit.
        for (auto value = values.rbegin(); value != values.rend() && right - step >= area.left(); ++value) {
            right -= step;
            const bool lost = *value < 0;
            // An answer's height is scaled against the slowest value: 10 ms against a slowest of
            // 50 ms in a 20-pixel area gives 4 pixels, and the 2-pixel minimum keeps very fast
            // answers visible.
            const int height = lost ? area.height() : std::max(2, int(area.height() * *value / slowest));
            const QRect bar(right, area.bottom() + 1 - height, barWidth, height);
            painter->fillRect(bar, RowColor(lost ? kLostProbeTime : *value));
            if (lost) painter->fillRect(bar, QBrush(QColor(40, 40, 40), Qt::DiagCrossPattern));
        }
    }
};

// A table whose columns fit their texts as they change: cheap for the few
// dozen rows a route and its changes have.
QTreeWidget* NewTable(QWidget* parent, const char* name, const QStringList& captions)
{
    auto* table = new QTreeWidget(parent);
    table->setObjectName(QLatin1String(name));
    table->setRootIsDecorated(false);
    table->setUniformRowHeights(true);
    table->setHeaderLabels(captions);
    // Every column sizes itself to its text; callers can still override single sections, as the
    // hop table does for its strip.
    table->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return table;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    return button;
}

QString AddressTip(const std::vector<monitor::AddressCount>& addresses)
{
    // The first address is shown in the column itself, so only the ones after it go in the tip.
    // With A (30 rounds) and B (5 rounds) the tip reads "Also answered from:" then "B (5 rounds)".
    // With fewer than two addresses the tip is empty, which clears any earlier one.
    if (addresses.size() < 2) return {};
    QStringList lines{QStringLiteral("Also answered from:")};
    for (size_t i = 1; i < addresses.size(); ++i)
        lines.append(addresses[i].address + QStringLiteral(" (%1 rounds)").arg(addresses[i].rounds));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

// Only a reference to the flag is kept, so the flag must outlive the window.
RouteMonitorWindow::RouteMonitorWindow(std::atomic<bool>& abort, QWidget* parent)
    : QWidget(parent, Qt::Window), abort_(abort)
{
    setObjectName(QStringLiteral("frmMonitor"));
    setWindowTitle(QStringLiteral("Route Monitor - Hopscan"));
    // Controls must exist before LayOut places them.
    CreateControls();
    LayOut();
    resize(980, 640);
}

void RouteMonitorWindow::CreateControls()
{
    lblTarget = new QLabel(this);
    lblTarget->setObjectName(QStringLiteral("lblTarget"));
    lblTarget->setTextFormat(Qt::PlainText);
    lvHops = NewTable(this, "lvHops",
                      {QStringLiteral("Hop"), QStringLiteral("Address"), QStringLiteral("Host"), QStringLiteral("AS"),
                       QStringLiteral("Loss %"), QStringLiteral("Sent"), QStringLiteral("Recv"),
                       QStringLiteral("Last"), QStringLiteral("Avg"), QStringLiteral("Best"), QStringLiteral("Worst"),
                       QStringLiteral("StDev"), QStringLiteral("Jitter"), QStringLiteral("Recent (ms)")});
    // The hop table is the delegate's parent, so the delegate is deleted with the table.
    lvHops->setItemDelegateForColumn(kHopRecent, new RecentStripDelegate(lvHops));
    // Without a stretching last section and with a fixed mode, the strip column keeps
    // kStripColumnWidth while the other columns resize to their contents.
    lvHops->header()->setStretchLastSection(false);
    lvHops->header()->setSectionResizeMode(kHopRecent, QHeaderView::Fixed);
    lvHops->setColumnWidth(kHopRecent, kStripColumnWidth);
    connect(lvHops, &QTreeWidget::itemSelectionChanged, this, &RouteMonitorWindow::SelectHop);
    lblGraph = new QLabel(QStringLiteral("Select a hop to see its latency over time."), this);
    lblGraph->setObjectName(QStringLiteral("lblGraph"));
    lblGraph->setTextFormat(Qt::PlainText);
    // The graph draws straight from selectedSeries_, so each change to the series is followed by
    // graHop->update() to repaint it.
    graHop = new LatencyGraph(selectedSeries_, this, Qt::Widget);
    graHop->setObjectName(QStringLiteral("graHop"));
    graHop->setMinimumSize(320, 180);
    lvChanges = NewTable(this, "lvChanges",
                         {QStringLiteral("Time"), QStringLiteral("Hop"), QStringLiteral("From"), QStringLiteral("To")});
    chkAsn = new QCheckBox(QStringLiteral("Look up AS numbers"), this);
    chkAsn->setObjectName(QStringLiteral("chkAsn"));
    chkAsn->setToolTip(QStringLiteral("Sends each hop's address to a public DNS service (Team Cymru) for its AS.\n"
                                      "Takes effect at the next run."));
    // Read once, here; the tooltip says a change takes effect at the next run, and lookUpAsns
    // reads the box, not the preference.
    chkAsn->setChecked(ParseBoolean(OpenPreferences()->value(kAsnPreference, "0").toString()).value_or(false));
    // Each toggle writes the preference immediately.
    connect(chkAsn, &QCheckBox::toggled, this, [](bool on) {
        OpenPreferences()->setValue(kAsnPreference, on ? QStringLiteral("1") : QStringLiteral("0"));
    });
    cmdStop = NewButton(this, "cmdStop", QStringLiteral("Stop"));
    // Stop only sets the flag; the button stays enabled until MonitorEnded clears running_ and
    // ShowStatus runs.
    connect(cmdStop, &QPushButton::clicked, this, [this] { abort_ = true; });
    cmdSave = NewButton(this, "cmdSave", QStringLiteral("Save..."));
    connect(cmdSave, &QPushButton::clicked, this, &RouteMonitorWindow::Save);
    cmdClose = NewButton(this, "cmdClose", QStringLiteral("Close"));
    // close() goes through closeEvent, which also sets the flag when a run is going.
    connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setTextFormat(Qt::PlainText);
}

void RouteMonitorWindow::LayOut()
{
    auto* top = new QHBoxLayout;
    top->addWidget(lblTarget, 1);
    top->addWidget(chkAsn);

    auto* graphPane = new QWidget(this);
    auto* graphColumn = new QVBoxLayout(graphPane);
    graphColumn->setContentsMargins(0, 0, 0, 0);
    graphColumn->addWidget(lblGraph);
    graphColumn->addWidget(graHop, 1);
    auto* lower = new QSplitter(Qt::Horizontal, this);
    lower->addWidget(graphPane);
    lower->addWidget(lvChanges);
    lower->setStretchFactor(0, 3);
    lower->setStretchFactor(1, 2);
    // The hop table sits above a lower pane that holds the graph beside the changes; both
    // splitters share space 3 to 2.
    auto* panes = new QSplitter(Qt::Vertical, this);
    panes->addWidget(lvHops);
    panes->addWidget(lower);
    panes->setStretchFactor(0, 3);
    panes->setStretchFactor(1, 2);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblStatus, 1);
    for (QPushButton* button : {cmdStop, cmdSave, cmdClose}) bottom->addWidget(button);

    auto* window = new QVBoxLayout(this);
    window->addLayout(top);
    window->addWidget(panes, 1);
    window->addLayout(bottom);
}

bool RouteMonitorWindow::lookUpAsns() const
{
    return chkAsn->isChecked();
}

void RouteMonitorWindow::Begin(const QString& targetAddress, const QString& targetHostName)
{
    // Replacing the record drops every earlier round, so the counts and the changes start from
    // zero.
    record_ = monitor::RouteRecord(targetAddress, targetHostName);
    running_ = true;
    failure_.clear();
    selectedHop_ = 0;
    selectedSeries_.Clear();
    lvHops->clear();
    lvChanges->clear();
    lblTarget->setText(targetHostName == targetAddress ? targetAddress
                                                       : targetHostName + QStringLiteral(" (") + targetAddress +
                                                             QStringLiteral(")"));
    lblGraph->setText(QStringLiteral("Select a hop to see its latency over time."));
    ShowStatus();
    // raise and activateWindow bring the window to the front even when it is already open.
    show();
    raise();
    activateWindow();
}

void RouteMonitorWindow::RoundFinished(const monitor::Round& round)
{
    // The order matters: the record takes the round first, so the table, the change list, the
    // graph and the round count all read the updated record.
    record_.AddRound(round);
    ShowRecord();
    ShowNewChanges();
    FollowSelectedHop();
    ShowStatus();
}

void RouteMonitorWindow::NameFound(const QString& address, const QString& name)
{
    // ShowRecord rewrites all rows from the record instead of looking for the row that holds this
    // address.
    record_.SetName(address, name);
    ShowRecord();
}

void RouteMonitorWindow::AsnFound(const QString& address, uint32_t asn)
{
    record_.SetAsn(address, asn);
    ShowRecord();
}

void RouteMonitorWindow::MonitorEnded(const QString& failure)
{
    running_ = false;
    failure_ = failure;
    ShowStatus();
}

void RouteMonitorWindow::ShowRecord()
{
    // Statistics are rebuilt from the record on every call; with the few dozen rows a route has,
    // rewriting them all stays cheap.
    const std::vector<monitor::HopStatistics> hops = record_.Hops();
    // A route only grows longer in the record: rows are added, never taken away.
    while (lvHops->topLevelItemCount() < int(hops.size())) {
        auto* row = new QTreeWidgetItem(lvHops);
        // Numeric columns are right-aligned; address, host and the drawn strip keep the default.
        for (int column = kHopNumber; column < kHopRecent; ++column)
            if (column != kHopAddress && column != kHopHost) row->setTextAlignment(column, Qt::AlignRight);
    }
    // Row hop - 1 belongs to hop number hop, so the record's hop numbers must run from 1 to
    // hops.size() for the row to exist.
    for (const monitor::HopStatistics& hop : hops) ShowHop(*lvHops->topLevelItem(hop.hop - 1), hop);
}

void RouteMonitorWindow::ShowHop(QTreeWidgetItem& row, const monitor::HopStatistics& hop)
{
    row.setText(kHopNumber, QString::number(hop.hop));
    // "*" marks a hop from which nothing answered.
    row.setText(kHopAddress, hop.addresses.empty() ? QStringLiteral("*") : hop.addresses.front().address);
    row.setToolTip(kHopAddress, AddressTip(hop.addresses));
    row.setText(kHopHost, hop.host);
    row.setText(kHopAsn, hop.asn ? QStringLiteral("AS%1").arg(*hop.asn) : QString());
    row.setText(kHopLoss, QString::number(hop.lossPercent, 'f', 1));
    // Loss text is normal when there is none, grey when it is limited to this router's own
    // answers, and in the lost-probe colour when it carries on down the route.
    const bool lost = hop.lossPercent > 0;
    row.setForeground(kHopLoss, !lost ? lvHops->palette().text()
                                : hop.lossLimited ? QBrush(kLimitedLossColour) : QBrush(RowColor(kLostProbeTime)));
    row.setToolTip(kHopLoss, !lost ? QString() : hop.lossLimited ? kLimitedLossTip : kRealLossTip);
    row.setText(kHopSent, QString::number(hop.sent));
    row.setText(kHopReceived, QString::number(hop.received));
    const std::optional<monitor::RoundTripFigures>& trips = hop.roundTrips;
    // The zeros only fill the pairs; when a hop has no round-trip figures, the loop below writes
    // empty text instead.
    const std::pair<int, double> figures[] = {{kHopLast, trips ? trips->last : 0},
                                              {kHopAverage, trips ? trips->average : 0},
                                              {kHopBest, trips ? trips->best : 0},
                                              {kHopWorst, trips ? trips->worst : 0},
                                              {kHopStdev, trips ? trips->stdev : 0},
                                              {kHopJitter, trips ? trips->jitter : 0}};
    for (const auto& [column, ms] : figures) row.setText(column, trips ? Milliseconds(ms) : QString());
    // The strip's values travel under Qt::UserRole as a QList<float>, the type RecentStripDelegate
    // reads back.
    row.setData(kHopRecent, Qt::UserRole, QVariant::fromValue(StripValues(record_.Recent(hop.hop, kRecentRoundTrips))));
}

void RouteMonitorWindow::ShowNewChanges()
{
    const std::vector<monitor::RouteChange>& changes = record_.changes();
    // Changes are only appended, so rows already shown are skipped: with 3 rows and 5 changes,
    // only changes[3] and changes[4] are added.
    for (size_t i = size_t(lvChanges->topLevelItemCount()); i < changes.size(); ++i) {
        const monitor::RouteChange& change = changes[i];
        new QTreeWidgetItem(lvChanges, {QDateTime::fromMSecsSinceEpoch(change.msecsSinceEpoch)
                                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                        QString::number(change.hop), change.oldAddress, change.newAddress});
    }
}

void RouteMonitorWindow::SelectHop()
{
    const QList<QTreeWidgetItem*> selected = lvHops->selectedItems();
    // Row index plus one is the hop number, and 0 means nothing is selected.
    selectedHop_ = selected.isEmpty() ? 0 : lvHops->indexOfTopLevelItem(selected.front()) + 1;
    selectedSeries_.Clear();
    if (selectedHop_ > 0) {
        // A new selection rebuilds the series from the hop's whole history; after that,
        // FollowSelectedHop adds one sample per round.
        for (const PingSample& sample : record_.History(selectedHop_)) selectedSeries_.Add(sample);
        // The address comes from the row's text, which is "*" when nothing answered.
        lblGraph->setText(QStringLiteral("Hop %1: %2").arg(selectedHop_).arg(selected.front()->text(kHopAddress)));
    }
    graHop->update();
}

// The round just recorded, added to the selected hop's graph when it probed the hop.
void RouteMonitorWindow::FollowSelectedHop()
{
    // With no hop selected there is no graph to follow.
    if (selectedHop_ == 0) return;
    const std::vector<PingSample> latest = record_.Recent(selectedHop_, 1);
    const std::vector<PingSample>& shown = selectedSeries_.samples();
    // Only a sample newer than the last one shown is added. When the round didn't probe the hop,
    // Recent returns the same latest sample whose time equals shown.back(), so it is skipped and
    // nothing is duplicated.
    if (latest.empty() || (!shown.empty() && latest.front().msecsSinceEpoch <= shown.back().msecsSinceEpoch)) return;
    selectedSeries_.Add(latest.front());
    graHop->update();
}

void RouteMonitorWindow::ShowStatus()
{
    // Stop is enabled only while a run is going.
    cmdStop->setEnabled(running_);
    const QString rounds = QStringLiteral("%1 rounds").arg(record_.rounds());
    if (running_)
        lblStatus->setText(rounds + QStringLiteral(". Press ESC or Stop to end."));
    else
        lblStatus->setText(failure_.isEmpty() ? QStringLiteral("Stopped after ") + rounds + QStringLiteral(".")
                                              : failure_);
}

void RouteMonitorWindow::Save()
{
    // cDlg is a member, so the filter chosen last time is kept between saves; it is set to the
    // text report only when none has been chosen yet.
    cDlg.defaultSuffix = QStringLiteral("txt");
    cDlg.title = QStringLiteral("Save Route Monitor Results");
    cDlg.nameFilter = QStringList{kTextReportFilter, kCsvFilter, kJsonFilter}.join(QStringLiteral(";;"));
    if (cDlg.selectedFilter.isEmpty()) cDlg.selectedFilter = kTextReportFilter;
    QString fileName = platform::ChooseSaveFileName(this, cDlg);
    // An empty name means the dialog was cancelled, and nothing is written.
    if (fileName.isEmpty()) return;
    QByteArray bytes;
    // ChooseSaveFormat picks the format from the name's extension or the chosen filter; each case
    // turns the whole record into bytes.
    switch (ChooseSaveFormat(fileName, cDlg.selectedFilter)) {
    case SaveFormat::TextReport: bytes = monitor::MonitorReport(record_); break;
    case SaveFormat::Csv: bytes = monitor::MonitorCsv(record_); break;
    case SaveFormat::Json: bytes = monitor::MonitorJson(record_); break;
    }
    const FileWrite saved = WriteBytesFile(fileName, bytes);
    // The message carries the system's reason from the failed write.
    if (!saved)
        platform::ShowMessageBox(QStringLiteral("The results could not be saved to ") + fileName +
                                     QStringLiteral(": ") + saved.failure + QStringLiteral("."),
                                 platform::MessageIcon::Exclamation);
}

void RouteMonitorWindow::keyPressEvent(QKeyEvent* event)
{
    // ESC stops a run as it does in the main window; with none running it closes this window.
    if (event->key() != Qt::Key_Escape) return QWidget::keyPressEvent(event);
    // ESC never closes a running monitor; it only asks the run to stop.
    if (running_)
        abort_ = true;
    else
        close();
}

void RouteMonitorWindow::closeEvent(QCloseEvent* event)
{
    // The close is always accepted: a running monitor is only asked to stop, and its MonitorEnded
    // can still arrive after the window has closed.
    if (running_) abort_ = true;
    event->accept();
}

void QueuedMonitorSink::RoundFinished(const monitor::Round& round)
{
    // The round is copied into the lambda. Calls queued on the same receiver run in the order they
    // were posted, on the receiver's thread. The lambda captures this, so the sink and next_ must
    // outlive every queued call; if receiver is destroyed first, Qt drops the call.
    QMetaObject::invokeMethod(&receiver_, [this, round] { next_.RoundFinished(round); }, Qt::QueuedConnection);
}

void QueuedMonitorSink::NameFound(const QString& address, const QString& name)
{
    QMetaObject::invokeMethod(&receiver_, [this, address, name] { next_.NameFound(address, name); },
                              Qt::QueuedConnection);
}

void QueuedMonitorSink::AsnFound(const QString& address, uint32_t asn)
{
    QMetaObject::invokeMethod(&receiver_, [this, address, asn] { next_.AsnFound(address, asn); },
                              Qt::QueuedConnection);
}

void QueuedMonitorSink::MonitorEnded(const QString& failure)
{
    QMetaObject::invokeMethod(&receiver_, [this, failure] { next_.MonitorEnded(failure); }, Qt::QueuedConnection);
}
