// The route monitor's record over a day: what one more round costs (taking
// it, and taking it with the table's figures as the window shows them) and
// the memory the record holds, after 100, 10,000 and 86,400 rounds of 30 hops.
#include "monitor/route_monitor.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

constexpr int kHops = 30;

// Rounds as a route gives them: every hop answers but one in twenty (a router
// limiting its answers), hop 7 from two routers in turn, round trips varying.
std::vector<monitor::Round> SampleRounds()
{
    std::vector<monitor::Round> rounds(20);
    for (size_t r = 0; r < rounds.size(); ++r) {
        monitor::Round& round = rounds[r];
        round.number = int(r) + 1;
        round.msecsSinceEpoch = 1'700'000'000'000 + qint64(r) * 1000;
        for (int hop = 1; hop <= kHops; ++hop) {
            const bool lost = hop == 5 && r == 3;
            const int router = hop == 7 ? int(r % 2) : 0;
            round.hops.push_back({!lost, QStringLiteral("10.%1.%2.1").arg(hop).arg(router),
                                  hop * 1.5 + double((r * 7 + size_t(hop)) % 11) / 10});
        }
        round.targetReached = true;
    }
    return rounds;
}

size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

monitor::RouteRecord RecordOf(int rounds, const std::vector<monitor::Round>& samples)
{
    monitor::RouteRecord record(QStringLiteral("10.30.0.1"));
    for (int r = 0; r < rounds; ++r) record.AddRound(samples[size_t(r) % samples.size()]);
    return record;
}

void BM_AddRound(benchmark::State& state)
{
    const std::vector<monitor::Round> samples = SampleRounds();
    const size_t before = HeapInUse();
    monitor::RouteRecord record = RecordOf(int(state.range(0)), samples);
    state.counters["record_MB"] = double(HeapInUse() - before) / 1e6;
    size_t next = 0;
    for (auto _ : state) record.AddRound(samples[next++ % samples.size()]);
}
BENCHMARK(BM_AddRound)->Arg(100)->Arg(10'000)->Arg(86'400)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_AddRoundAndTable(benchmark::State& state)
{
    const std::vector<monitor::Round> samples = SampleRounds();
    monitor::RouteRecord record = RecordOf(int(state.range(0)), samples);
    size_t next = 0;
    for (auto _ : state) {
        record.AddRound(samples[next++ % samples.size()]);
        benchmark::DoNotOptimize(record.Hops());
    }
}
BENCHMARK(BM_AddRoundAndTable)->Arg(100)->Arg(10'000)->Arg(86'400)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
