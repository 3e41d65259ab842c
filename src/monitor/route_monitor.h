#pragma once
// The route monitor: rounds of probes to every hop of one route, on one flow,
// about once an interval, for as long as it runs; and the record a window or
// the command line keeps of them (streaming statistics, a compact history,
// the route's changes) with its exports. No widget here: the window and the
// command line both build on it.

#include "results/ping_statistics.h"
#include "tracing/probe_network.h"
#include "tracing/trace_names.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class HostCache;

namespace monitor {

// A blocking lookup of an address's origin AS, run on a worker thread:
// nothing when there is no answer or a broken one.
using AsnLookup = std::function<std::optional<uint32_t>(const QString& address)>;
// The DNS TXT record of origin.asn.cymru.com / origin6.asn.cymru.com.
std::optional<uint32_t> DnsAsnLookup(const QString& address);

// The interval's bounds, in seconds.
constexpr double kMinIntervalSeconds = 0.1;
constexpr double kDefaultIntervalSeconds = 1.0;

struct MonitorOptions {
    tracing::Protocol protocol = tracing::Protocol::Udp;
    QString target;  // the target's address as answers name it
    double intervalSeconds = kDefaultIntervalSeconds;  // from one round's start to the next
    int maxHops = 30;                                   // 1..255
    std::optional<int> rounds;                          // none: until abort
    HostCache* hostNames = nullptr;  // null: no reverse lookups (-n); touched on the run's thread only
    bool lookUpAsns = false;         // sends hop addresses to a public DNS service: the user opts in
    tracing::ReverseLookup reverseLookup = tracing::SystemReverseLookup;
    AsnLookup asnLookup = DnsAsnLookup;
};

// One hop's probe in one round.
struct HopSample {
    bool answered = false;
    QString address;          // who answered; empty when silent
    double roundTripMs = 0;   // when answered
};

struct Round {
    int number = 0;                 // 1, 2, ...
    qint64 msecsSinceEpoch = 0;     // when the round's probes went out
    std::vector<HopSample> hops;    // hops[i] is hop i + 1, up to the route's last hop this round
    bool targetReached = false;     // the last hop is the target and it answered
    QString failure;                // a probe could not be sent: why (empty when all went out)
};

// Called on the monitor's thread (names and AS numbers on a lookup's thread,
// one call at a time): queue them to another thread as the window does.
class MonitorSink {
public:
    virtual ~MonitorSink() = default;
    virtual void RoundFinished(const Round& round) = 0;
    // A host name ("*" when the address has none), once per address and run.
    virtual void NameFound(const QString& /*address*/, const QString& /*name*/) {}
    // An origin AS, once per address and run; none when the lookup found nothing.
    virtual void AsnFound(const QString& /*address*/, uint32_t /*asn*/) {}
    // The last call: `failure` says why the run could not go on, empty when it
    // ended by its count or an abort.
    virtual void MonitorEnded(const QString& failure) = 0;
};

// The interval a run can keep: on the helper's path, the helper's echo budget
// must cover maxHops echoes per interval, so a shorter interval is raised to fit.
double FittedIntervalSeconds(const tracing::ProbeNetwork& network, const MonitorOptions& options);

// Runs rounds on the calling thread until options.rounds are done or `abort`
// is set (from any thread; seen within about 20 ms).
void RunMonitor(tracing::ProbeNetwork& network, const MonitorOptions& options, MonitorSink& sink,
                const std::atomic<bool>& abort);

struct AddressCount {
    QString address;
    int64_t rounds = 0;  // rounds it answered in
};

struct RoundTripFigures {
    double last = 0;
    double average = 0;
    double best = 0;
    double worst = 0;
    double stdev = 0;
    double jitter = 0;  // the mean absolute difference between consecutive answers' round trips
};

struct HopStatistics {
    int hop = 0;
    std::vector<AddressCount> addresses;  // the most frequent first
    QString host;                         // of the most frequent address; empty until known
    std::optional<uint32_t> asn;          // of the most frequent address
    int64_t sent = 0;
    int64_t received = 0;
    double lossPercent = 0;                // 0 to 100
    std::optional<RoundTripFigures> roundTrips;  // none until an answer
    bool lossLimited = false;              // its loss does not carry on to later hops
};

struct RouteChange {
    qint64 msecsSinceEpoch = 0;
    int hop = 0;
    QString oldAddress;
    QString newAddress;
};

// What a run came to, kept by its owner on one thread: fed each round, it
// answers the table, the strips, the graphs and the exports. Memory is a few
// bytes per hop and round (a day at 30 hops stays well under 64 MB), and a
// round costs the same however many came before.
class RouteRecord {
public:
    explicit RouteRecord(QString target = {}, QString targetHost = {});

    void AddRound(const Round& round);
    void SetName(const QString& address, const QString& name);
    void SetAsn(const QString& address, uint32_t asn);

    const QString& target() const { return target_; }
    const QString& targetHost() const { return targetHost_; }
    int rounds() const { return rounds_; }
    bool targetAnswered() const { return targetAnswered_; }
    int hopCount() const;  // the most hops a round has had

    // Every hop, 1 up to hopCount(), with its figures and whether its loss is limited.
    std::vector<HopStatistics> Hops() const;
    // The hop's samples in the last `count` rounds, oldest first (a round it was not probed in is left out).
    std::vector<PingSample> Recent(int hop, int count) const;
    // The hop's whole history for its graph, one sample per round it was probed in.
    std::vector<PingSample> History(int hop) const;
    const std::vector<RouteChange>& changes() const { return changes_; }
    // When round `round` (from 0) went out, and the hop's round trip in it:
    // none when it was lost or not probed.
    qint64 RoundTime(int round) const { return roundTimes_[size_t(round)]; }
    std::optional<double> RoundTripAt(int hop, int round) const;

    // One hop's state: its streaming figures, its addresses and a compact history.
    struct HopState {
        enum class Kind : uint8_t { Answered, Lost, NotProbed };
        struct Sample {
            float milliseconds = 0;     // when answered
            uint16_t addressIndex = 0;  // into addresses, when answered
            Kind kind = Kind::NotProbed;
        };
        PingStatistics statistics;  // sent, answered, best, worst, mean and deviation (Welford)
        double last = 0;
        double jitterSum = 0;
        int64_t jitterPairs = 0;
        std::vector<AddressCount> addresses;   // in order of first answer
        std::deque<uint16_t> recentAddresses;  // of its last few answers, for route changes
        int firstRound = 0;                    // history[0]'s round, from 0
        std::deque<Sample> history;            // one per round from firstRound
    };

private:
    void AddSample(HopState& hop, const HopSample* sample, qint64 msecsSinceEpoch);
    HopStatistics StatisticsOf(int hop) const;

    QString target_;
    QString targetHost_;
    int rounds_ = 0;
    bool targetAnswered_ = false;
    std::deque<qint64> roundTimes_;
    std::vector<HopState> hops_;
    std::vector<RouteChange> changes_;
    QHash<QString, QString> names_;
    QHash<QString, uint32_t> asns_;
};

// The saved run: CSV, one line per hop; JSON, the per-hop statistics and
// every round's samples; the text report "Route Monitor generated by
// Hopscan", in fixed-width columns.
QByteArray MonitorCsv(const RouteRecord& record);
QByteArray MonitorJson(const RouteRecord& record);
QByteArray MonitorReport(const RouteRecord& record);

}  // namespace monitor
