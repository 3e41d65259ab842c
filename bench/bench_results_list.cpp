// Adding a timed row to a short and to a long results list, as the window pays
// for it: the list is shown and the events the row causes (layout, painting)
// are processed inside the timing. A multi-ping adds a row a second for days
// (86,400 rows a day), so the cost must not grow with the list, and each row
// must stay small.
#include "bench_main.h"
#include "platform/gui/list_view.h"
#include "platform/net/winsock.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"

#include <QApplication>
#include <QTime>
#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

class InstantNames final : public winsock::NameService {
public:
    std::vector<uint32_t> AddressesOf(const std::string&) override { return {}; }
    std::optional<std::string> NameOf(uint32_t) override { return "target.bench"; }
};

// The list as the window builds it, shown at the window's size.
void SetUpList(ListView& tree)
{
    tree.setHeaderLabels({"Time", "IP", "Host", "Time"});
    tree.resize(376, 183);
    tree.show();
}

// A row as the multi-ping leaves it, built as the timed-row sequence builds it
// but without its column sizing (which would make filling a day take an hour):
// the address and host texts shared with the target, four coloured cells.
void AppendFinishedRow(ResultsList& list, const QString& address, const QString& host, int i)
{
    ListItem* row = list.lvTrace.AddRow({QTime(0, 0).addSecs(i % 86400).toString("HH:mm:ss"), address, host,
                                         FormatMilliseconds(float(i % 500), 2) + "ms"});
    StampRow(*row, {QDateTime::currentDateTime(), "ICMP"});
    row->setForeground(0, RowColor(float(i % 500)));
    ColorRowSubItems(list.lvTrace, list.lvTrace.topLevelItemCount());
}

void BM_AddTimedRow(benchmark::State& state)
{
    InstantNames names;
    winsock::SetNameService(&names);
    HostCache cache;
    ListView tree;
    SetUpList(tree);
    ResultsList list{tree, cache};
    const int start = int(state.range(0));
    const QString address = "192.0.2.10", host = "target.bench";
    for (int i = 0; i < start; ++i) AppendFinishedRow(list, address, host, i);
    AutoSizeColumns(tree);
    QCoreApplication::processEvents();
    // A fixed, small number of rows keeps the list near its starting size.
    for (auto _ : state) {
        AddTimedRow(list, "14:05:09", "192.0.2.10", "12.50ms", RowColor(12.5f));
        QCoreApplication::processEvents();
    }
    winsock::SetNameService(nullptr);
}
BENCHMARK(BM_AddTimedRow)->Arg(100)->Arg(30000)->Arg(86400)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Column sizing alone, on a list that grew by one row since the last sizing.
void BM_AutoSizeColumns(benchmark::State& state)
{
    ListView tree;
    tree.setHeaderLabels({"Time", "IP", "Host", "Time"});
    for (int i = 0; i < state.range(0); ++i)
        tree.AddRow({"14:05:09", "192.0.2.10", "target.bench", "12.50ms"});
    AutoSizeColumns(tree);
    for (auto _ : state) {
        state.PauseTiming();
        tree.AddRow({"14:05:10", "192.0.2.10", "target.bench", "12.50ms"});
        QCoreApplication::processEvents();  // the view lays the new row out
        state.ResumeTiming();
        AutoSizeColumns(tree);
    }
}
BENCHMARK(BM_AutoSizeColumns)->Arg(100)->Arg(30000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Heap growth per row of a day's multi-ping list (reported as bytes_per_row).
void BM_MemoryPerRow(benchmark::State& state)
{
    const int rows = int(state.range(0));
    for (auto _ : state) {
        HostCache cache;
        ListView tree;
        SetUpList(tree);
        ResultsList list{tree, cache};
        const QString address = "192.0.2.10", host = "target.bench";
        QCoreApplication::processEvents();
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < rows; ++i) AppendFinishedRow(list, address, host, i);
        QCoreApplication::processEvents();
        state.counters["bytes_per_row"] = double(mallinfo2().uordblks - before) / rows;
    }
}
BENCHMARK(BM_MemoryPerRow)->Arg(86400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithApplication(argc, argv);
}
