#pragma once
// A network for the trace engine described as data: the routers of a route, in
// hop order, then the target, on a virtual clock that moves only when the
// engine waits, so a whole trace takes microseconds and never depends on the
// machine's load.

#include "tracing/probe_network.h"

#include <QString>
#include <atomic>
#include <climits>
#include <map>
#include <optional>
#include <set>
#include <vector>

struct SimulatedHop {
    QString address;
    double delayMs = 1;           // round trip of each answer it gives
    bool silent = false;          // answers nothing
    int answers = INT_MAX;        // answers at most this many probes (a rate-limited router)
    bool shortQuote = false;      // its first answer quotes too little to name the probe
    QString sendFailure;          // non-empty: a send with this TTL fails so
    QString refusal;              // non-empty: a send goes out, then comes back NotSent so (the helper's way)
    std::map<int, double> delayOfProbe;  // a different round trip for its n-th probe (from 0)
    std::set<int> unansweredProbes;      // its n-th probes (from 0) that get no answer
};

SimulatedHop Answering(const QString& address, double delayMs);

enum class TargetBehaviour { Answers, Silent, ReportedUnreachable };

struct SimulatedRoute {
    std::vector<SimulatedHop> routers;  // hops 1..n
    SimulatedHop target;                // hop n + 1, for every TTL above n
    // ReportedUnreachable: the last router answers every probe that would pass it
    // with a destination unreachable.
    TargetBehaviour behaviour = TargetBehaviour::Answers;
};

class SimulatedNetwork final : public tracing::ProbeNetwork {
public:
    explicit SimulatedNetwork(SimulatedRoute route);

    tracing::Sent Send(int ttl) override;
    std::vector<tracing::Answer> Wait(int timeoutMs) override;
    void Forget(int probe) override;
    double NowMs() const override { return nowMs_; }

    // From the next probe on, the route is this one (a route that changed).
    void ChangeRoute(SimulatedRoute route) { route_ = std::move(route); }

    // Sets `flag` once the clock reaches atMs (a user pressing ESC).
    void SetFlagAt(double atMs, std::atomic<bool>& flag);

    struct SentProbe {
        int ttl;
        double atMs;
    };
    std::vector<SentProbe> sent;  // every probe that went out, in order
    int longestWaitMs = 0;        // the longest wait the engine asked for
    int outstanding() const { return int(outstanding_.size()); }  // sent, not yet forgotten

private:
    struct Pending {
        double arrivalMs;
        tracing::Answer answer;
    };
    std::optional<Pending> AnswerTo(int ttl, int probe);
    void RaiseDueFlag();

    SimulatedRoute route_;
    double nowMs_ = 1000;
    int nextProbe_ = 0;
    bool quotesIdentify_ = false;  // after the first short quote, a socket per probe
    std::map<int, Pending> pending_;  // answers on their way, by probe
    std::set<int> outstanding_;
    std::map<int, int> probesAtHop_;  // by hop: probes that reached it
    std::optional<std::pair<double, std::atomic<bool>*>> flagAt_;
};
