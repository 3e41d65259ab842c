#pragma once
// What a run of pings came to: how many were sent, answered and lost, and the
// round trips of the answered ones. Computed here once; the window shows it,
// the graph draws the samples, the exporters write both.

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <optional>
#include <vector>

enum class PingStatus : uint8_t {
    Answered,
    NoResponse,   // the probe went out and nothing came back in time: a loss
    ProbeFailed,  // no probe could be made: not a network loss, counted apart
};

struct RoundTripSummary {
    double min;
    double average;
    double max;
    double meanDeviation;  // as ping's mdev: the standard deviation of the round trips
};

class PingStatistics {
public:
    void Add(PingStatus status, double milliseconds);

    int sent() const { return answered_ + lost_; }
    int answered() const { return answered_; }
    int lost() const { return lost_; }
    int failed() const { return failed_; }
    // Lost as a share of those sent, 0 to 100; 0 while nothing was sent.
    double lossPercent() const;
    // Empty until a probe was answered.
    std::optional<RoundTripSummary> roundTrips() const;

    // One line for the window, e.g.
    // "Sent 10, answered 9, lost 1 (10.0%); min/avg/max/mdev 1.20/3.40/9.00/1.10 ms"
    QString Summary() const;

private:
    int answered_ = 0;
    int lost_ = 0;
    int failed_ = 0;
    double min_ = 0;
    double max_ = 0;
    double mean_ = 0;
    double sumOfSquaredDeviations_ = 0;  // kept as it goes (Welford), stable over days
};

// One ping of a run, as the graph and the statistics need it.
struct PingSample {
    qint64 msecsSinceEpoch;
    float milliseconds;  // meaningful only when answered
    PingStatus status;
};

// The pings of one multi-ping run, in order, with their statistics.
class PingSeries {
public:
    void Add(const PingSample& sample);
    void Clear() { *this = {}; }
    const std::vector<PingSample>& samples() const { return samples_; }
    const PingStatistics& statistics() const { return statistics_; }

private:
    std::vector<PingSample> samples_;
    PingStatistics statistics_;
};
