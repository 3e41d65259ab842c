#include "monitor/route_monitor.h"

#include "monitor/monitor_lookups.h"
#include "platform/net/probe_protocol.h"
#include "tracing/icmp_network.h"
#include "tracing/trace_engine.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace monitor {

namespace {

using tracing::Answer;
using tracing::AnswerKind;
using tracing::ProbeNetwork;

// While the target's hop is not known, a round probes this many hops past the
// deepest one that answered, as a trace gives up after five silent hops.
constexpr int kHopsPastDeepest = 5;

// One round's probes, by probe id: the TTL each went out with.
using ProbesOut = std::map<int, int>;

ProbesOut SendRound(ProbeNetwork& network, int lastHop, Round& round)
{
    ProbesOut out;
    for (int ttl = 1; ttl <= lastHop; ++ttl) {
        const tracing::Sent sent = network.Send(ttl);
        if (sent.probe == -1) round.failure = QString::fromStdString(sent.failure);
        else out[sent.probe] = ttl;
    }
    return out;
}

// Where the route ends this round: the lowest TTL the target (or a router
// reporting it unreachable) answered.
struct RouteEnd {
    int hop = 0;  // 0: not seen
    bool reached = false;
};

void Take(const Answer& answer, int ttl, Round& round, RouteEnd& end)
{
    if (answer.kind == AnswerKind::NotSent) {
        round.failure = QString::fromStdString(answer.failure);
        return;
    }
    round.hops[size_t(ttl - 1)] = {true, QString::fromStdString(answer.from), tracing::CheckedRoundTripMs(answer)};
    if (answer.kind == AnswerKind::TimeExceeded || (end.hop && end.hop <= ttl)) return;
    end = {ttl, answer.kind == AnswerKind::Reached};
}

// Every probe this side of the route's end is in (or none is left).
bool RoundComplete(const ProbesOut& out, const RouteEnd& end)
{
    return std::none_of(out.begin(), out.end(), [&](const auto& probe) { return !end.hop || probe.second < end.hop; });
}

// The next wait on the network: up to `dueMs`, at most a slice, so an abort is seen at once.
int SliceUntil(const ProbeNetwork& network, double dueMs)
{
    return int(std::min(double(tracing::kWaitSliceMs), std::ceil(dueMs - network.NowMs())));
}

// Waits for the round's answers until `deadlineMs` or until every hop up to
// the route's end has answered; the probes still out are forgotten.
RouteEnd GatherAnswers(ProbeNetwork& network, ProbesOut& out, double deadlineMs, Round& round,
                       const std::atomic<bool>& abort)
{
    RouteEnd end;
    while (!out.empty() && !abort && !RoundComplete(out, end) && network.NowMs() < deadlineMs) {
        for (const Answer& answer : network.Wait(SliceUntil(network, deadlineMs))) {
            const auto probe = out.find(answer.probe);
            if (probe == out.end()) continue;
            Take(answer, probe->second, round, end);
            network.Forget(probe->first);
            out.erase(probe);
        }
    }
    for (const auto& [probe, ttl] : out) network.Forget(probe);
    out.clear();
    return end;
}

int DeepestAnswered(const Round& round)
{
    for (size_t hop = round.hops.size(); hop > 0; --hop)
        if (round.hops[hop - 1].answered) return int(hop);
    return 0;
}

// The hops the next round probes. A route that ended this round ends there; a
// silent target keeps its known hop; a router answering at or past the
// target's hop means the route grew, so the next round looks further.
// `targetHop` is 0 while the route's end is not known.
int NextLastHop(const Round& round, const RouteEnd& end, int& targetHop, int maxHops)
{
    if (end.hop) return targetHop = end.hop;
    const int deepest = DeepestAnswered(round);
    if (targetHop && deepest < targetHop) return targetHop;
    targetHop = 0;
    return std::min(maxHops, deepest + kHopsPastDeepest);
}

// Lets the time until the next round pass, seeing an abort within a slice.
void WaitUntil(ProbeNetwork& network, double dueMs, const std::atomic<bool>& abort)
{
    while (!abort && network.NowMs() < dueMs) network.Wait(SliceUntil(network, dueMs));
}

// A round's probes wait until the next round, but a TCP probe less than the 1 s
// after which the kernel sends its SYN again: a later answer could be the
// second SYN's, with a round trip a second too short.
double LongestWaitMs(const MonitorOptions& options)
{
    return options.protocol == tracing::Protocol::Tcp ? tracing::kTcpWaitMs : std::numeric_limits<double>::infinity();
}

bool MoreRounds(const MonitorOptions& options, int done, const std::atomic<bool>& abort)
{
    return !abort && (!options.rounds || done < *options.rounds);
}

}  // namespace

double FittedIntervalSeconds(const ProbeNetwork& network, const MonitorOptions& options)
{
    const double asked = std::max(options.intervalSeconds, kMinIntervalSeconds);
    const auto* icmp = dynamic_cast<const tracing::IcmpNetwork*>(&network);
    if (!icmp || icmp->path() != tracing::IcmpPath::Helper) return asked;
    return std::max(asked, std::clamp(options.maxHops, 1, 255) / probe_protocol::kHelperEchoesPerSecond);
}

void RunMonitor(ProbeNetwork& network, const MonitorOptions& options, MonitorSink& sink, const std::atomic<bool>& abort)
{
    MonitorLookups lookups(sink, options, abort);
    const double intervalMs = FittedIntervalSeconds(network, options) * 1000;
    const int maxHops = std::clamp(options.maxHops, 1, 255);
    int lastHop = maxHops;
    int targetHop = 0;
    QString failure;
    double dueMs = network.NowMs();  // rounds keep to this grid, so waits rounded up do not add up
    for (int done = 0; MoreRounds(options, done, abort); ++done) {
        // A round held up past the grid by more than a slice starts the grid anew: it gets its
        // whole wait, and no rounds burst out to catch up.
        if (network.NowMs() > dueMs + tracing::kWaitSliceMs) dueMs = network.NowMs();
        Round round{done + 1, QDateTime::currentMSecsSinceEpoch(), std::vector<HopSample>(size_t(lastHop)), false, {}};
        ProbesOut out = SendRound(network, lastHop, round);
        if (out.empty() && done == 0) {
            failure = round.failure;
            break;
        }
        const double sentMs = network.NowMs();
        dueMs += intervalMs;
        const RouteEnd end = GatherAnswers(network, out, std::min(dueMs, sentMs + LongestWaitMs(options)), round, abort);
        if (abort) break;  // a round cut short is no round: its silent hops were not lost
        round.targetReached = end.reached;
        lastHop = NextLastHop(round, end, targetHop, maxHops);
        // Past the route's end, or further past its deepest answer than the next round looks, is no hop.
        round.hops.resize(std::min(round.hops.size(), size_t(lastHop)));
        lookups.RoundFinished(round);
        if (MoreRounds(options, done + 1, abort)) WaitUntil(network, dueMs, abort);
    }
    lookups.MonitorEnded(failure);
}

}  // namespace monitor
