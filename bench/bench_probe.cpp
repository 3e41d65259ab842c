// One probe through the real probe networks, UDP (/0) and ICMP (/1).
//   BM_ProbeOnLoopback: the cost of one probe on 127.0.0.1, from its Send to
//     the Wait that hands back its answer, on a network kept open as a trace
//     keeps it.
//   BM_PingAgainstPingOnDelayedHop: inside the bed only (as root,
//     tests/net/bed.sh exec STATEFILE build/bench/bench_probe), Ping's round
//     trip to hop 1, which r1 holds 20 ms, taking turns with `ping -c 1`.

#include "tracing/ping_once.h"
#include "tracing/socket_network.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using tracing::Protocol;

Protocol ProtocolOf(const benchmark::State& state)
{
    return state.range(0) == 0 ? Protocol::Udp : Protocol::Icmp;
}

std::unique_ptr<tracing::ProbeNetwork> OpenOrSkip(benchmark::State& state, const std::string& target)
{
    QString failure;
    auto network = tracing::OpenProbeNetwork(ProtocolOf(state), QString::fromStdString(target), failure);
    if (!network) state.SkipWithError(("no network: " + failure.toStdString()).c_str());
    return network;
}

// Sends one probe and waits for its own answer, at most 500 ms; true when it came.
bool ProbeAndWait(tracing::ProbeNetwork& network)
{
    const tracing::Sent sent = network.Send(64);
    if (sent.probe == -1) return false;
    bool answered = false;
    const double endMs = network.NowMs() + 500;
    while (!answered && network.NowMs() < endMs)
        for (const tracing::Answer& answer : network.Wait(tracing::kWaitSliceMs))
            answered = answered || answer.probe == sent.probe;
    network.Forget(sent.probe);
    return answered;
}

void BM_ProbeOnLoopback(benchmark::State& state)
{
    const auto network = OpenOrSkip(state, "127.0.0.1");
    if (!network) return;
    int64_t lost = 0;
    for (auto _ : state) lost += !ProbeAndWait(*network);
    state.counters["lost"] = double(lost);
}
BENCHMARK(BM_ProbeOnLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The round trip that one `ping -c 1` reports, in ms; NaN without one.
double PingOnceWithPing(const std::string& address)
{
    const std::string command = "ping -n -c 1 -W 1 " + address + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return NAN;
    char line[512];
    double ms = NAN;
    while (std::fgets(line, sizeof line, out))
        if (const char* at = std::strstr(line, "time=")) ms = std::atof(at + 5);
    pclose(out);
    return ms;
}

void Report(benchmark::State& state, const std::string& prefix, const std::vector<double>& values)
{
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    state.counters[prefix + "_mean_ms"] = mean;
    state.counters[prefix + "_sd_ms"] = std::sqrt(squares / double(values.size()));
}

void BM_PingAgainstPingOnDelayedHop(benchmark::State& state)
{
    const std::string bed = Env("HOPSCAN_BED_SCRIPT"), bedState = Env("HOPSCAN_BED_STATE");
    const std::string hop = Env("HOPSCAN_BED_HOP1");
    const auto network = OpenOrSkip(state, hop);
    if (!network) return;
    if (std::system((bed + " delay " + bedState + " r1 20").c_str()) != 0)
        return state.SkipWithError("bed.sh delay failed");
    const bool udp = ProtocolOf(state) == Protocol::Udp;
    const std::atomic<bool> abort{false};
    std::vector<double> ours, ping, difference;
    int lost = 0;
    for (auto _ : state) {
        const tracing::PingResult result =
            udp ? tracing::PingOnce(*network, tracing::kUdpPingTtl, tracing::kUdpPingWaitMs, abort)
                : tracing::PingOnce(*network, tracing::kEchoPingTtl, tracing::kEchoPingWaitMs, abort);
        const double pinged = PingOnceWithPing(hop);
        if (!result.answered || std::isnan(pinged)) {
            ++lost;
            continue;
        }
        ours.push_back(result.roundTripMs);
        ping.push_back(pinged);
        difference.push_back(result.roundTripMs - pinged);
    }
    std::system((bed + " delay " + bedState + " r1 0").c_str());
    if (ours.empty()) return state.SkipWithError("no answers");
    Report(state, "ours", ours);
    Report(state, "ping", ping);
    Report(state, "ours_minus_ping", difference);
    state.counters["lost_pairs"] = lost;
}

// Registered only inside the bed's client namespace.
const bool registered = [] {
    if (!Env("HOPSCAN_BED_HOP1").empty())
        benchmark::RegisterBenchmark("BM_PingAgainstPingOnDelayedHop", BM_PingAgainstPingOnDelayedHop)
            ->Arg(0)
            ->Arg(1)
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
