// Saving a long multi-ping list (a row a second for a day is 86,400 rows): the
// report is built and written in one go, so it must stay quick as the list grows.
#include "bench_main.h"
#include "platform/gui/list_view.h"
#include "window/saved_results.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

void FillMultiPingList(ListView& tree, int rows)
{
    tree.setHeaderLabels({"Time", "IP", "Host", "Time"});
    for (int i = 0; i < rows; ++i)
        tree.AddRow({"14:05:09", "192.0.2.10", "target.bench", "12.50ms"});
}

void BM_SaveReport(benchmark::State& state)
{
    ListView tree;
    FillMultiPingList(tree, int(state.range(0)));
    const QString hostName = QStringLiteral("target.bench");
    const QString address = QStringLiteral("192.0.2.10");
    const ReportSource source{QStringLiteral("Multi Ping"), tree, hostName, address};
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.txt"));
    for (auto _ : state) benchmark::DoNotOptimize(WriteResultsReport(path, source));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveReport)->Arg(100)->Arg(10000)->Arg(86400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithApplication(argc, argv);
}
