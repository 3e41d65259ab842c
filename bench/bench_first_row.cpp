// How soon a trace's row is on screen after the answer that settles its hop:
// the real window traces through the real network, a thin layer over that
// network notes when each answer arrived (its send time plus its round trip,
// both on the monotonic clock), and the list's first paint after the row went
// in is when it was shown. Prints the median and the largest delay, for the
// first row and for every row, over TRACES traces.
//
//   bench_first_row udp|icmp TARGET [TRACES]     (inside the test bed's client
//                                                 namespace: bench/first_row.sh)

#include "bench_main.h"
#include "platform/gui/gui_runtime.h"
#include "platform/gui/list_view.h"
#include "platform/runtime.h"
#include "tracing/socket_network.h"
#include "window/frmMain.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace {

double NowMs()
{
    return platform::MonotonicSeconds() * 1000;
}

// When the last answer of each hop arrived: the moment its row could be settled.
class ArrivalLog {
public:
    void Sent(int probe, int ttl, double atMs)
    {
        const std::lock_guard lock(mutex_);
        probes_[probe] = {ttl, atMs};
    }
    void Answered(const tracing::Answer& answer)
    {
        const std::lock_guard lock(mutex_);
        const auto found = probes_.find(answer.probe);
        if (found == probes_.end()) return;
        const double arrivedMs = found->second.sentMs + tracing::CheckedRoundTripMs(answer);
        double& settled = settledMs_[found->second.ttl];
        settled = std::max(settled, arrivedMs);
    }
    std::map<int, double> SettledByHop()
    {
        const std::lock_guard lock(mutex_);
        return settledMs_;
    }
    void Clear()
    {
        const std::lock_guard lock(mutex_);
        probes_.clear();
        settledMs_.clear();
    }

private:
    struct SentProbe {
        int ttl;
        double sentMs;
    };
    std::mutex mutex_;
    std::map<int, SentProbe> probes_;
    std::map<int, double> settledMs_;
};

class LoggedNetwork final : public tracing::ProbeNetwork {
public:
    LoggedNetwork(std::unique_ptr<tracing::ProbeNetwork> inner, ArrivalLog& log) : inner_(std::move(inner)), log_(log) {}
    tracing::Sent Send(int ttl) override
    {
        const double atMs = inner_->NowMs();
        const tracing::Sent sent = inner_->Send(ttl);
        if (sent.probe != -1) log_.Sent(sent.probe, ttl, atMs);
        return sent;
    }
    std::vector<tracing::Answer> Wait(int timeoutMs) override
    {
        std::vector<tracing::Answer> answers = inner_->Wait(timeoutMs);
        for (const tracing::Answer& answer : answers)
            if (answer.kind != tracing::AnswerKind::NotSent) log_.Answered(answer);
        return answers;
    }
    void Forget(int probe) override { inner_->Forget(probe); }
    double NowMs() const override { return inner_->NowMs(); }

private:
    std::unique_ptr<tracing::ProbeNetwork> inner_;
    ArrivalLog& log_;
};

// When each row went into the list, and when the list was next painted.
class RowPaints final : public QObject {
public:
    explicit RowPaints(ListView& list)
    {
        list.viewport()->installEventFilter(this);
        connect(list.model(), &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) {
                    for (int row = first; row <= last; ++row) insertedMs_[row] = NowMs();
                });
    }
    // Row (from 0) -> when it was first painted; rows never painted are left out.
    std::map<int, double> ShownMs() const
    {
        std::map<int, double> shown;
        for (const auto& [row, insertedMs] : insertedMs_) {
            const auto paint = std::lower_bound(paintsMs_.begin(), paintsMs_.end(), insertedMs);
            if (paint != paintsMs_.end()) shown[row] = *paint;
        }
        return shown;
    }
    void Clear()
    {
        insertedMs_.clear();
        paintsMs_.clear();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) paintsMs_.push_back(NowMs());
        return false;
    }

private:
    std::map<int, double> insertedMs_;
    std::vector<double> paintsMs_;
};

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintLine(const char* what, const std::vector<double>& delaysMs)
{
    const double largest = delaysMs.empty() ? 0 : *std::max_element(delaysMs.begin(), delaysMs.end());
    std::printf("%-10s %4zu rows: median %6.2f ms, largest %6.2f ms after the answer\n", what, delaysMs.size(),
                Median(delaysMs), largest);
}

}  // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    UseScratchHome(home);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::printf("bench_first_row: run bench/first_row.sh BUILD_DIR as root (or: %s udp|icmp TARGET [TRACES] "
                    "inside the bed)\n",
                    argv[0]);
        return 0;
    }
    const int traces = args.size() > 3 ? std::max(1, args[3].toInt()) : 20;

    frmMain window(home.filePath(QStringLiteral("cache.dat")));
    ArrivalLog arrivals;
    window.openProbeNetwork = [&arrivals](tracing::Protocol protocol, const QString& target, QString& failure,
                                          int tcpPort) -> std::unique_ptr<tracing::ProbeNetwork> {
        std::unique_ptr<tracing::ProbeNetwork> inner = tracing::OpenProbeNetwork(protocol, target, failure, tcpPort);
        if (!inner) return nullptr;
        return std::make_unique<LoggedNetwork>(std::move(inner), arrivals);
    };
    window.show();
    window.opProtocol[args[1] == QLatin1String("udp") ? 0 : 1]->click();
    window.txtDomain->setText(args[2]);
    RowPaints paints(*window.lvTrace);

    std::vector<double> firstRows, everyRow;
    for (int trace = 0; trace < traces; ++trace) {
        arrivals.Clear();
        paints.Clear();
        window.cmdTrace->click();
        QEventLoop lastPaint;
        QTimer::singleShot(50, &lastPaint, &QEventLoop::quit);
        lastPaint.exec();
        const std::map<int, double> settled = arrivals.SettledByHop();
        const std::map<int, double> shown = paints.ShownMs();
        for (const auto& [hop, arrivedMs] : settled) {
            const auto row = shown.find(hop - 1);
            // Probes past the target are answered too, but their hops have no row.
            if (row == shown.end() || hop > window.lvTrace->topLevelItemCount() ||
                window.lvTrace->topLevelItem(hop - 1)->text(0) != QString::number(hop))
                continue;
            everyRow.push_back(row->second - arrivedMs);
            if (hop == 1) firstRows.push_back(row->second - arrivedMs);
        }
    }
    std::printf("%s trace to %s, %d traces\n", qPrintable(args[1]), qPrintable(args[2]), traces);
    PrintLine("first row", firstRows);
    PrintLine("every row", everyRow);
    return firstRows.empty() ? 1 : 0;
}
