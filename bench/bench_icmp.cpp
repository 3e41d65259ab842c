// ICMP echo: cost per probe on loopback, and, on the test bed, the round trip
// that SendIcmpEcho reports against iputils ping on a hop delayed by 20 ms.
//
//   build/bench/bench_icmp                          loopback only
//   tests/net/bed.sh up /tmp/bed.env  (with HOPSCAN_BED_DELAYLINE set)
//   tests/net/bed.sh exec /tmp/bed.env build/bench/bench_icmp
//   tests/net/bed.sh down /tmp/bed.env
#include "platform/net/icmp.h"
#include "probes/icmp_echo.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

const char kPayload[] = "ECHO_PING";

void BM_SendIcmpEchoLoopback(benchmark::State& state)
{
    IcmpEchoReply reply;
    for (auto _ : state) {
        if (SendIcmpEcho("127.0.0.1", "ECHO_PING", reply) != int32_t(icmp::IP_SUCCESS)) {
            state.SkipWithError(("no echo: " + icmp::LastOpenFailure().toStdString()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_SendIcmpEchoLoopback)->Unit(benchmark::kMicrosecond);

// One echo on a handle kept open, as the trace does.
void BM_IcmpSendEchoOnOpenHandleLoopback(benchmark::State& state)
{
    const icmp::HANDLE handle = icmp::IcmpCreateFile();
    if (handle == 0) {
        state.SkipWithError(icmp::LastOpenFailure().toStdString().c_str());
        return;
    }
    uint8_t reply[IcmpEchoReply::kSize];
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (auto _ : state)
        benchmark::DoNotOptimize(icmp::IcmpSendEcho(handle, loopback, kPayload, 9, nullptr, reply, sizeof reply, 500));
    icmp::IcmpCloseHandle(handle);
}
BENCHMARK(BM_IcmpSendEchoOnOpenHandleLoopback)->Unit(benchmark::kMicrosecond);

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

double PingOnce(const std::string& address)
{
    const std::string command = "ping -n -c 1 -W 1 " + address + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return NAN;
    char line[512];
    double ms = NAN;
    while (std::fgets(line, sizeof line, out)) {
        if (const char* at = std::strstr(line, "time=")) ms = std::atof(at + 5);
    }
    pclose(out);
    return ms;
}

void Report(benchmark::State& state, const char* prefix, const std::vector<double>& values)
{
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    state.counters[std::string(prefix) + "_mean_ms"] = mean;
    state.counters[std::string(prefix) + "_sd_ms"] = std::sqrt(squares / double(values.size()));
}

// Echoes and pings take turns on hop 1 of the bed with r1 holding packets 20 ms.
void BM_RoundTripAgainstPingOnDelayedHop(benchmark::State& state)
{
    const std::string bed = Env("HOPSCAN_BED_SCRIPT"), bedState = Env("HOPSCAN_BED_STATE");
    const std::string hop = Env("HOPSCAN_BED_HOP1");
    if (std::system((bed + " delay " + bedState + " r1 20").c_str()) != 0) {
        state.SkipWithError("bed.sh delay failed");
        return;
    }
    std::vector<double> ours, ping, difference;
    int lost = 0;
    for (auto _ : state) {
        // A fresh record each time: a lost echo must leave no time behind to count.
        IcmpEchoReply reply;
        const bool answered = SendIcmpEcho(QString::fromStdString(hop), "ECHO_PING", reply) == int32_t(icmp::IP_SUCCESS);
        const double pinged = PingOnce(hop);
        if (!answered || std::isnan(pinged)) {
            ++lost;
            continue;
        }
        ours.push_back(reply.RoundTripTime());
        ping.push_back(pinged);
        difference.push_back(reply.RoundTripTime() - pinged);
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
        benchmark::RegisterBenchmark("BM_RoundTripAgainstPingOnDelayedHop", BM_RoundTripAgainstPingOnDelayedHop)
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
