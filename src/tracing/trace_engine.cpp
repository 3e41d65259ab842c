/*
 * Runs one traceroute over a ProbeNetwork and reports its hops to a TraceSink strictly in TTL
 * order. Each turn of Run does the same steps in order. It opens more TTLs while fewer probes than
 * allowed are out, waits at most one slice for answers, and files each answer on its hop by probe
 * id. It then expires probes past their deadline and reports the hops that have settled. A probe's
 * deadline shrinks from the protocol wait toward a multiple of its own hop's, or a later hop's,
 * first round trip. The trace ends on abort, at the target, on an unreachable, after a run of
 * silent hops above the last answer, or at the hop limit.
 */
#include "tracing/trace_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tracing {

namespace {

// TTL is an 8-bit field, so no hop lies beyond 255.
constexpr int kLastPossibleHop = 255;
// Five unanswered rows in a row, all above the highest hop that answered, end the trace.
constexpr int kSilentHopsToGiveUp = 5;

// The wait rule (traceroute's -w MAX,HERE,NEAR with its defaults 3 and 10), with
// floors so that a hop answering in a fraction of a millisecond does not cut
// short its neighbours' answers, which a queue or a busy router may hold for
// tens of milliseconds.
constexpr double kHereFactor = 3;
// E.g. a hop whose first answer took 10 ms gives its other probes max(30, 100) = 100 ms, and one
// that took 50 ms gives 150 ms, both capped at the protocol wait.
constexpr double kHereFloorMs = 100;
constexpr double kNearFactor = 10;
// E.g. a hop with no answer yet, below a hop that answered in 5 ms, waits max(50, 200) = 200 ms.
constexpr double kNearFloorMs = 200;

const QString kDone = QStringLiteral("Done");
const QString kHostUnreachable = QStringLiteral("Host Unreachable!");
const QString kAborted = QStringLiteral("Aborted!");
const QString kError = QStringLiteral("ERROR!");

// Failed: the probe never went out (failed send or NotSent); Lost: it was given up on, by its
// deadline or because its hop no longer needs it.
enum class ProbeState { Waiting, Answered, Lost, Failed };

struct Probe {
    int id = -1;
    double sentMs = 0;
    ProbeState state = ProbeState::Waiting;
    double roundTripMs = 0;
};

struct Hop {
    // Opening sizes it to ProbesPerHop entries; until then the hop cannot settle.
    std::vector<Probe> probes;  // empty until the hop is opened
    std::optional<Answer> firstAnswer;
    // Once set, Reached is never replaced by Unreachable.
    std::optional<AnswerKind> ending;  // Reached or Unreachable: the trace ends here
    QString failure;                   // why its last failed send failed
};

struct ProbePlace {
    int ttl;
    size_t index;
};

class TraceRun {
public:
    // maxHops is clamped to 1..255, and hops_ gets one extra slot so that a TTL is its own index.
    TraceRun(ProbeNetwork& network, const TraceOptions& options, TraceSink& sink)
        : network_(network), options_(options), sink_(sink),
          maxHops_(std::clamp(options.maxHops, 1, kLastPossibleHop)), hops_(size_t(maxHops_) + 1)
    {
    }

    void Run(const std::atomic<bool>& abort)
    {
        for (;;) {
            // Abort is checked once per turn, so it is seen within one wait slice.
            if (abort) return End(kAborted);
            OpenHops();
            for (const Answer& answer : network_.Wait(WaitTimeoutMs())) Take(answer);
            // Expiry runs after the answers are taken, so an answer arriving in the slice of its
            // deadline still counts.
            ExpireOverdueProbes();
            if (const std::optional<QString> closing = ReportSettledHops()) return End(*closing);
        }
    }

private:
    ProbeNetwork& network_;
    const TraceOptions& options_;
    TraceSink& sink_;
    const int maxHops_;
    std::vector<Hop> hops_;  // by TTL; element 0 unused
    // Holds only probes still Waiting; StopWaiting removes an entry and forgets the probe in the
    // network.
    std::unordered_map<int, ProbePlace> waiting_;  // by probe id
    int nextTtlToOpen_ = 1;
    int nextHopToReport_ = 1;
    // INT_MAX until a hop ends the trace, so OpenHops is bounded by maxHops_ alone until then.
    int endHop_ = INT_MAX;       // lowest hop that reached the target or reported it unreachable
    int highestAnswered_ = 0;    // highest hop with any answer
    int unsentRows_ = 0;         // hops reported none of whose probes went out
    // Reset by each answered row.
    int silentRun_ = 0;          // silent rows in a row, up to the last reported
    bool reprobed_ = false;
    QString lastFailure_;

    bool Echo() const { return options_.protocol == Protocol::Icmp; }

    int ProbesPerHop() const { return tracing::ProbesPerHop(options_.protocol); }
    double ProtocolWaitMs() const { return tracing::ProtocolWaitMs(options_.protocol); }
    int ProbesAllowedOut() const { return tracing::ProbesAllowedOut(options_.protocol, options_.inFlight); }

    // More TTLs while fewer probes than asked are out; never past the hop that
    // ended the trace.
    void OpenHops()
    {
        const int last = std::min(maxHops_, endHop_);
        const int first = nextTtlToOpen_;
        // Each opened hop adds ProbesPerHop to the count before any send. E.g. with 3 per hop, 16
        // allowed and none out, hops open at counts 0, 3, 6, 9, 12 and 15, six in all.
        for (int out = int(waiting_.size()); nextTtlToOpen_ <= last && out < ProbesAllowedOut(); out += ProbesPerHop())
            hops_[size_t(nextTtlToOpen_++)].probes.resize(size_t(ProbesPerHop()));
        // Only the TTLs opened in this call are sent; when none opened, first exceeds the last TTL
        // passed.
        SendInOrder(options_.protocol, first, nextTtlToOpen_ - 1,
                    [this](int ttl, int index) { SendProbe(ttl, size_t(index)); });
    }

    void SendProbe(int ttl, size_t index)
    {
        Hop& hop = hops_[size_t(ttl)];
        Probe& probe = hop.probes[index];
        const Sent sent = network_.Send(ttl);
        // sentMs is read after Send returns, so deadlines count from then. A failed send still
        // fills the slot, with id -1.
        probe = Probe{sent.probe, network_.NowMs(), ProbeState::Waiting, 0};
        if (sent.probe == -1) {
            probe.state = ProbeState::Failed;
            // lastFailure_ keeps the trace's latest reason for TraceEnded.
            hop.failure = lastFailure_ = QString::fromStdString(sent.failure);
            return;
        }
        waiting_[sent.probe] = ProbePlace{ttl, index};
    }

    void Take(const Answer& answer)
    {
        // An answer that names no probe cannot be filed; it triggers the one resend of unsettled
        // hops.
        if (answer.probe == -1) return ReprobeUnsettledHops();
        const auto found = waiting_.find(answer.probe);
        if (found == waiting_.end()) return;  // forgotten, or never ours
        const ProbePlace place = found->second;
        Hop& hop = hops_[size_t(place.ttl)];
        Probe& probe = hop.probes[place.index];
        if (answer.kind == AnswerKind::NotSent) {
            probe.state = ProbeState::Failed;
            hop.failure = lastFailure_ = QString::fromStdString(answer.failure);
            StopWaiting(answer.probe);
            return;
        }
        probe.state = ProbeState::Answered;
        probe.roundTripMs = CheckedRoundTripMs(answer);
        StopWaiting(answer.probe);
        // The first answer fixes the row's address and the hop's shorter wait, with its round trip
        // checked rather than raw.
        if (!hop.firstAnswer) {
            hop.firstAnswer = answer;
            hop.firstAnswer->roundTripMs = probe.roundTripMs;
        }
        highestAnswered_ = std::max(highestAnswered_, place.ttl);
        // A time exceeded keeps the trace going; Reached or Unreachable end it at this TTL.
        if (answer.kind != AnswerKind::TimeExceeded) EndAt(place.ttl, answer.kind);
        if (Echo()) GiveUpWaitingProbes(place.ttl);  // an echo hop needs one answer
    }

    void EndAt(int ttl, AnswerKind kind)
    {
        Hop& hop = hops_[size_t(ttl)];
        // Reached replaces an earlier Unreachable on the same hop, never the other way.
        if (!hop.ending || kind == AnswerKind::Reached) hop.ending = kind;
        // A lower ending hop replaces a higher one. The waiting probes of every opened hop above
        // it are given up as lost, so those hops can settle.
        endHop_ = std::min(endHop_, ttl);
        for (int higher = endHop_ + 1; higher < nextTtlToOpen_; ++higher) GiveUpWaitingProbes(higher);
    }

    // Once: after that the network tells probes apart by their sockets.
    void ReprobeUnsettledHops()
    {
        if (reprobed_) return;
        reprobed_ = true;
        // Hops already reported are left alone, and none above the ending hop is resent.
        for (int ttl = nextHopToReport_; ttl < nextTtlToOpen_ && ttl <= endHop_; ++ttl) {
            std::vector<Probe>& probes = hops_[size_t(ttl)].probes;
            for (size_t index = 0; index < probes.size(); ++index) {
                if (probes[index].state != ProbeState::Waiting) continue;
                // The old id is forgotten before the resend, so a late answer to it is dropped.
                StopWaiting(probes[index].id);
                SendProbe(ttl, index);
            }
        }
    }

    void StopWaiting(int probeId)
    {
        waiting_.erase(probeId);
        network_.Forget(probeId);
    }

    void GiveUpWaitingProbes(int ttl)
    {
        for (Probe& probe : hops_[size_t(ttl)].probes) {
            if (probe.state != ProbeState::Waiting) continue;
            probe.state = ProbeState::Lost;
            StopWaiting(probe.id);
        }
    }

    std::optional<double> NearestLaterAnswerMs(int ttl) const
    {
        // The nearest opened hop above ttl that has an answer; nothing when none has.
        for (int later = ttl + 1; later < nextTtlToOpen_; ++later)
            if (hops_[size_t(later)].firstAnswer) return hops_[size_t(later)].firstAnswer->roundTripMs;
        return std::nullopt;
    }

    double DeadlineMs(int ttl, const Probe& probe) const
    {
        double waitMs = ProtocolWaitMs();
        if (const std::optional<Answer>& answer = hops_[size_t(ttl)].firstAnswer)
            waitMs = std::min(waitMs, std::max(kHereFactor * answer->roundTripMs, kHereFloorMs));
        else if (const std::optional<double> nearMs = NearestLaterAnswerMs(ttl))
            waitMs = std::min(waitMs, std::max(kNearFactor * *nearMs, kNearFloorMs));
        return probe.sentMs + waitMs;
    }

    int WaitTimeoutMs() const
    {
        // Starts one slice from now, so the wait never exceeds kWaitSliceMs.
        double soonest = network_.NowMs() + kWaitSliceMs;
        for (const auto& [id, place] : waiting_)
            soonest = std::min(soonest, DeadlineMs(place.ttl, hops_[size_t(place.ttl)].probes[place.index]));
        // Rounded up and clamped to 0..20 ms: a deadline already past gives 0, and expiry follows
        // at once.
        return int(std::clamp(std::ceil(soonest - network_.NowMs()), 0.0, double(kWaitSliceMs)));
    }

    void ExpireOverdueProbes()
    {
        const double now = network_.NowMs();
        std::vector<int> overdue;
        for (const auto& [id, place] : waiting_)
            if (now >= DeadlineMs(place.ttl, hops_[size_t(place.ttl)].probes[place.index])) overdue.push_back(id);
        for (const int id : overdue) {
            const ProbePlace place = waiting_.at(id);
            hops_[size_t(place.ttl)].probes[place.index].state = ProbeState::Lost;
            StopWaiting(id);
        }
    }

    bool Settled(const Hop& hop) const
    {
        // A hop not yet opened has no probes, so it is never settled and reporting stops there.
        return !hop.probes.empty() && std::none_of(hop.probes.begin(), hop.probes.end(), [](const Probe& probe) {
            return probe.state == ProbeState::Waiting;
        });
    }

    // Reports the settled hops that follow the last one reported; the closing
    // message once one of them ends the trace.
    std::optional<QString> ReportSettledHops()
    {
        // An unsettled hop holds back every hop above it, even settled ones.
        while (nextHopToReport_ < nextTtlToOpen_ && Settled(hops_[size_t(nextHopToReport_)])) {
            const int ttl = nextHopToReport_++;
            const Hop& hop = hops_[size_t(ttl)];
            sink_.HopSettled(Row(ttl, hop));
            // The ending hop's row goes to the sink before the closing message.
            if (hop.ending) return hop.ending == AnswerKind::Reached ? kDone : kHostUnreachable;
            silentRun_ = hop.firstAnswer ? 0 : silentRun_ + 1;
            // The bool adds 1 when no probe of this hop went out.
            unsentRows_ += NoneSent(hop);
            // Not one probe of the trace went out: that is no unreachable host.
            if (silentRun_ >= kSilentHopsToGiveUp && highestAnswered_ < ttl)
                return unsentRows_ == ttl ? kError : kHostUnreachable;
            // The last allowed hop's row closes the trace when nothing else did.
            if (ttl == maxHops_) return kHostUnreachable;
        }
        return std::nullopt;
    }

    static bool NoneSent(const Hop& hop)
    {
        return std::all_of(hop.probes.begin(), hop.probes.end(),
                           [](const Probe& probe) { return probe.state == ProbeState::Failed; });
    }

    HopResult Row(int ttl, const Hop& hop) const
    {
        HopResult row;
        row.hop = ttl;
        if (!hop.firstAnswer) {
            // A silent row carries a failure only when none of its probes went out.
            if (NoneSent(hop)) row.failure = hop.failure;
            return row;
        }
        row.answered = true;
        row.address = QString::fromStdString(hop.firstAnswer->from);
        // An echo row shows its first answer's round trip; other rows show the mean.
        row.roundTripMs = Echo() ? hop.firstAnswer->roundTripMs : MeanWithLostAtWait(hop);
        return row;
    }

    // Probes that were never sent stay out of the mean.
    double MeanWithLostAtWait(const Hop& hop) const
    {
        double sum = 0;
        int count = 0;
        for (const Probe& probe : hop.probes) {
            if (probe.state == ProbeState::Failed) continue;
            // A lost probe counts as the full protocol wait. E.g. answers of 12 and 18 ms and one
            // lost probe, with a 500 ms wait, give (12 + 18 + 500) / 3 = 176.7 ms.
            sum += probe.state == ProbeState::Answered ? probe.roundTripMs : ProtocolWaitMs();
            ++count;
        }
        // Called only for a hop with an answer, so count is at least 1.
        return sum / count;
    }

    void End(const QString& closingMessage)
    {
        while (!waiting_.empty()) StopWaiting(waiting_.begin()->first);
        sink_.TraceEnded(closingMessage, lastFailure_);
    }
};

}  // namespace

QString ProtocolName(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Udp: return QStringLiteral("UDP");
    case Protocol::Icmp: return QStringLiteral("ICMP");
    case Protocol::Tcp: return QStringLiteral("TCP");
    }
    // Only for a value outside the enumerators: an empty name.
    return {};
}

void RunTrace(ProbeNetwork& network, const TraceOptions& options, TraceSink& sink, const std::atomic<bool>& abort)
{
    // A new TraceRun for each call, so no state carries over between traces.
    TraceRun(network, options, sink).Run(abort);
}

}  // namespace tracing
