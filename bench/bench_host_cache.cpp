// Host-name cache: lookups in a small and a full cache, and loading and saving
// a full cache.dat.
#include "bench_main.h"
#include "platform/net/winsock.h"
#include "resolution/host_cache.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Every address has a name, so a miss costs the cache's work plus a trivial lookup.
class InstantNames final : public winsock::NameService {
public:
    std::vector<uint32_t> AddressesOf(const std::string&) override { return {}; }
    std::optional<std::string> NameOf(uint32_t) override { return "host.bench"; }
};

QString AddressOf(int i)
{
    return QStringLiteral("10.%1.%2.%3").arg((i >> 16) & 255).arg((i >> 8) & 255).arg(i & 255);
}

HostCache FilledCache(int entries)
{
    HostCache cache;
    for (int i = 0; i < entries; ++i) LookupCachedHostName(cache, AddressOf(i), false);
    return cache;
}

void BM_LookupHit(benchmark::State& state)
{
    InstantNames names;
    winsock::SetNameService(&names);
    HostCache cache = FilledCache(int(state.range(0)));
    const QString last = AddressOf(int(state.range(0)) - 1);  // the worst place for a linear search
    for (auto _ : state) benchmark::DoNotOptimize(LookupCachedHostName(cache, last, false));
    winsock::SetNameService(nullptr);
}
BENCHMARK(BM_LookupHit)->Arg(10)->Arg(HostCache::kMaxEntries);

void BM_LookupMiss(benchmark::State& state)
{
    InstantNames names;
    winsock::SetNameService(&names);
    HostCache cache = FilledCache(int(state.range(0)));
    int next = 1 << 20;
    // Each miss appends an entry; a fixed number of them keeps the cache near its size.
    for (auto _ : state) benchmark::DoNotOptimize(LookupCachedHostName(cache, AddressOf(next++), false));
    winsock::SetNameService(nullptr);
}
BENCHMARK(BM_LookupMiss)->Arg(10)->Arg(HostCache::kMaxEntries - 2000)->Iterations(2000);

void BM_SaveFull(benchmark::State& state)
{
    InstantNames names;
    winsock::SetNameService(&names);
    const HostCache cache = FilledCache(HostCache::kMaxEntries);
    QTemporaryDir dir;
    for (auto _ : state) SaveHostCache(cache, dir.filePath("cache.dat"));
    winsock::SetNameService(nullptr);
}
BENCHMARK(BM_SaveFull)->Unit(benchmark::kMillisecond);

void BM_LoadFull(benchmark::State& state)
{
    InstantNames names;
    winsock::SetNameService(&names);
    QTemporaryDir dir;
    SaveHostCache(FilledCache(HostCache::kMaxEntries), dir.filePath("cache.dat"));
    HostCache cache;
    for (auto _ : state) LoadHostCache(cache, dir.filePath("cache.dat"));
    winsock::SetNameService(nullptr);
}
BENCHMARK(BM_LoadFull)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithApplication(argc, argv);
}
