/*
 * Replays a scripted route for the trace engine on a virtual clock. Send picks the hop that the
 * TTL reaches, records the probe and, through AnswerTo, queues the answer it will get along with
 * its arrival time. Wait moves the clock to the earliest arrival, or to the timeout if nothing
 * comes sooner, and returns every answer due by then. Forget drops a probe's queued answer, and a
 * flag set with SetFlagAt is raised once a wait carries the clock past its time.
 */
#include "simulated_network.h"

#include <algorithm>

using tracing::Answer;
using tracing::AnswerKind;

SimulatedHop Answering(const QString& address, double delayMs)
{
    SimulatedHop hop;
    hop.address = address;
    hop.delayMs = delayMs;
    return hop;
}

SimulatedNetwork::SimulatedNetwork(SimulatedRoute route) : route_(std::move(route)) {}

tracing::Sent SimulatedNetwork::Send(int ttl)
{
    const int routers = int(route_.routers.size());
    // With 3 routers, TTL 3 uses routers[2], while TTL 7 reaches the target.
    const SimulatedHop& hop = ttl <= routers ? route_.routers[size_t(ttl - 1)] : route_.target;
    // A failed send returns probe -1 and is neither recorded nor counted at any hop.
    if (!hop.sendFailure.isEmpty()) return {-1, hop.sendFailure.toStdString()};
    const int probe = nextProbe_++;
    sent.push_back({ttl, nowMs_});
    outstanding_.insert(probe);
    if (std::optional<Pending> answer = AnswerTo(ttl, probe)) pending_[probe] = *answer;
    return {probe, {}};
}

// The hop a probe with this TTL reaches answers it, unless it is silent or has
// used up its answers. With ReportedUnreachable, the last router answers what
// would pass it.
std::optional<SimulatedNetwork::Pending> SimulatedNetwork::AnswerTo(int ttl, int probe)
{
    const int routers = int(route_.routers.size());
    // Every TTL past the route maps to routers+1, so all of those probes share the target's count
    // in probesAtHop_.
    const int place = std::min(ttl, routers + 1);
    const bool blocked = place > routers && route_.behaviour == TargetBehaviour::ReportedUnreachable;
    const SimulatedHop& hop = place <= routers ? route_.routers[size_t(place - 1)]
                              : blocked        ? route_.routers.back()
                                               : route_.target;
    // nth counts from 0 before any answer check, so an unanswered probe still uses up its index in
    // unansweredProbes and delayOfProbe.
    const int nth = probesAtHop_[place]++;
    const bool targetSilent = place > routers && route_.behaviour == TargetBehaviour::Silent;
    if (hop.silent || targetSilent || nth >= hop.answers || hop.unansweredProbes.count(nth)) return std::nullopt;

    Answer answer;
    answer.probe = probe;
    answer.kind = place <= routers ? AnswerKind::TimeExceeded : blocked ? AnswerKind::Unreachable : AnswerKind::Reached;
    answer.from = hop.address.toStdString();
    answer.roundTripMs = hop.delayOfProbe.count(nth) ? hop.delayOfProbe.at(nth) : hop.delayMs;
    if (!hop.refusal.isEmpty()) {
        answer.kind = AnswerKind::NotSent;
        answer.failure = hop.refusal.toStdString();
    }
    // Only the first short-quoted answer across the whole network loses its probe id; after it,
    // quotesIdentify_ stays set.
    if (hop.shortQuote && !quotesIdentify_) {
        answer.probe = -1;
        quotesIdentify_ = true;
    }
    return Pending{nowMs_ + answer.roundTripMs, answer};
}

std::vector<Answer> SimulatedNetwork::Wait(int timeoutMs)
{
    longestWaitMs = std::max(longestWaitMs, timeoutMs);
    // At clock 1000 with a 200 ms timeout and one answer due at 1003, the clock jumps to 1003 and
    // only that answer returns. With nothing pending it jumps to 1200, and a negative timeout
    // counts as 0.
    double firstArrival = nowMs_ + std::max(timeoutMs, 0);
    for (const auto& [probe, pending] : pending_) firstArrival = std::min(firstArrival, pending.arrivalMs);
    nowMs_ = std::max(nowMs_, firstArrival);
    RaiseDueFlag();

    std::vector<Pending> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.arrivalMs > nowMs_) {
            ++it;
            continue;
        }
        due.push_back(it->second);
        it = pending_.erase(it);
    }
    // The stable sort keeps equal arrival times in probe-id order, which is the map's order.
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.arrivalMs < b.arrivalMs; });
    std::vector<Answer> arrived;
    for (const Pending& pending : due) arrived.push_back(pending.answer);
    return arrived;
}

void SimulatedNetwork::Forget(int probe)
{
    pending_.erase(probe);
    outstanding_.erase(probe);
}

void SimulatedNetwork::SetFlagAt(double atMs, std::atomic<bool>& flag)
{
    flagAt_.emplace(atMs, &flag);
}

void SimulatedNetwork::RaiseDueFlag()
{
    if (flagAt_ && nowMs_ >= flagAt_->first) flagAt_->second->store(true);
}
