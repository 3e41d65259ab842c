// Adding a timed row to a short and to a long results list: the multi-ping
// list grows by a row a second for hours, so the cost must not grow with it.
#include "bench_main.h"
#include "platform/winsock.h"
#include "resolution/host_cache.h"
#include "results/results_list.h"

#include <QApplication>
#include <QTreeWidget>
#include <benchmark/benchmark.h>

namespace {

class InstantNames final : public winsock::NameService {
public:
    std::vector<uint32_t> AddressesOf(const std::string&) override { return {}; }
    std::optional<std::string> NameOf(uint32_t) override { return "target.bench"; }
};

void BM_AddTimedRow(benchmark::State& state)
{
    InstantNames names;
    winsock::SetNameService(&names);
    HostCache cache;
    QTreeWidget tree;
    tree.setHeaderLabels({"Time", "IP", "Host", "Time"});
    tree.setRootIsDecorated(false);
    tree.setUniformRowHeights(true);
    tree.resize(400, 200);
    tree.show();
    ResultsList list{tree, cache};
    const int start = int(state.range(0));
    for (int i = 0; i < start; ++i)
        AddTimedRow(list, "14:05:09", "192.0.2.10", FormatMilliseconds(float(i % 500), 2) + "ms",
                    RowColor(float(i % 500)));
    // A fixed, small number of rows keeps the list near its starting size.
    for (auto _ : state) AddTimedRow(list, "14:05:09", "192.0.2.10", "12.50ms", RowColor(12.5f));
    winsock::SetNameService(nullptr);
}
// Column sizing alone, on a list that grew by one row since the last sizing.
void BM_AutoSizeColumns(benchmark::State& state)
{
    QTreeWidget tree;
    tree.setHeaderLabels({"Time", "IP", "Host", "Time"});
    tree.setUniformRowHeights(true);
    for (int i = 0; i < state.range(0); ++i)
        new QTreeWidgetItem(&tree, {"14:05:09", "192.0.2.10", "target.bench", "12.50ms"});
    AutoSizeColumns(tree);
    for (auto _ : state) {
        state.PauseTiming();
        new QTreeWidgetItem(&tree, {"14:05:10", "192.0.2.10", "target.bench", "12.50ms"});
        QCoreApplication::processEvents();  // the view lays the new row out
        state.ResumeTiming();
        AutoSizeColumns(tree);
    }
}
BENCHMARK(BM_AutoSizeColumns)->Arg(100)->Arg(30000)->Iterations(300)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_AddTimedRow)->Arg(100)->Arg(30000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithApplication(argc, argv);
}
