// The UDP probes end to end. On the namespace bed (as root, through
//   tests/net/bed.sh exec STATEFILE build/bench/bench_udp
// with a bed that `bed.sh up STATEFILE` made) they probe the bed's target with a
// 20 ms delay line in r2; without a bed they probe 127.0.0.1.
//   BM_UdpTrace: wall time of a trace against the sum of its probes' times,
//     the difference being everything that is not the network.
//   BM_UdpPing: PingUDP's round trip next to what `ping` measures on the same path.

#include "bench_main.h"
#include "platform/gui/list_view.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

constexpr int kDelayMs = 20;

QString Target()
{
    const QString target = qEnvironmentVariable("HOPSCAN_BED_TARGET");
    return target.isEmpty() ? QStringLiteral("127.0.0.1") : target;
}

bool OnBed()
{
    return !qEnvironmentVariable("HOPSCAN_BED_TARGET").isEmpty();
}

void SetBedDelay(int milliseconds)
{
    if (!OnBed()) return;
    QProcess::execute(qEnvironmentVariable("HOPSCAN_BED_SCRIPT"),
                      {"delay", qEnvironmentVariable("HOPSCAN_BED_STATE"), "r2", QString::number(milliseconds)});
}

// Average round trip that `ping` reports for count echoes; negative when it reports none.
double PingAverageMs(const QString& address, int count)
{
    QProcess ping;
    ping.start("ping", {"-n", "-q", "-i", "0.2", "-c", QString::number(count), address});
    ping.waitForFinished(60000);
    const QRegularExpression summary(R"(= [\d.]+/([\d.]+)/)");
    const QRegularExpressionMatch match = summary.match(QString::fromLocal8Bit(ping.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

void BM_UdpTrace(benchmark::State& state)
{
    SetBedDelay(kDelayMs);
    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};
    ProbeFlags flags;
    double wallMs = 0, probesMs = 0;
    int hops = 0;
    for (auto _ : state) {
        tree.clear();
        const auto start = std::chrono::steady_clock::now();
        Trace(Target(), list, flags);
        wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (int i = 0; i < tree.topLevelItemCount(); ++i) {
            const QString time = tree.topLevelItem(i)->text(3);
            if (!time.endsWith("ms")) continue;  // the closing message row
            probesMs += 3 * time.chopped(2).toDouble();  // the row shows the mean of three probes
            ++hops;
        }
    }
    SetBedDelay(0);
    const double traces = double(state.iterations());
    state.counters["wall_ms"] = wallMs / traces;
    state.counters["probes_ms"] = probesMs / traces;
    state.counters["overhead_ms"] = (wallMs - probesMs) / traces;
    state.counters["overhead_per_hop_ms"] = hops ? (wallMs - probesMs) / hops : 0;
    state.counters["hops"] = hops / traces;
}
BENCHMARK(BM_UdpTrace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_UdpPing(benchmark::State& state)
{
    SetBedDelay(kDelayMs);
    ProbeFlags flags;
    double sumMs = 0;
    int answered = 0;
    for (auto _ : state) {
        const float time = PingUDP(Target(), flags);
        if (time >= 0 && time < NoResponseTime) {
            sumMs += time;
            ++answered;
        }
    }
    const double pingMs = PingAverageMs(Target(), 20);
    SetBedDelay(0);
    const double udpMs = answered ? sumMs / answered : -1;
    state.counters["udp_rtt_ms"] = udpMs;
    state.counters["ping_rtt_ms"] = pingMs;
    state.counters["udp_minus_ping_ms"] = udpMs - pingMs;
    state.counters["answered"] = answered;
}
BENCHMARK(BM_UdpPing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithApplication(argc, argv);
}
