/*
 * Keeps running counts and round-trip figures for a run of pings in one pass, without storing the
 * times; PingSeries stores the samples as well and feeds each one to its statistics.
 */
#include "results/ping_statistics.h"

#include <algorithm>
#include <cmath>

void PingStatistics::Add(PingStatus status, double milliseconds)
{
    // Failed probes are counted apart and stay out of sent() and the loss share.
    if (status == PingStatus::ProbeFailed) {
        ++failed_;
        return;
    }
    if (status == PingStatus::NoResponse) {
        ++lost_;
        return;
    }
    ++answered_;
    min_ = answered_ == 1 ? milliseconds : std::min(min_, milliseconds);
    max_ = answered_ == 1 ? milliseconds : std::max(max_, milliseconds);
    // Welford's update multiplies the delta from the old mean by the delta from the new one: for
    // 10 then 20 ms the mean goes from 10 to 15 and the sum grows by 10 × 5 = 50.
    const double delta = milliseconds - mean_;
    mean_ += delta / answered_;
    sumOfSquaredDeviations_ += delta * (milliseconds - mean_);
}

double PingStatistics::lossPercent() const
{
    return sent() == 0 ? 0.0 : 100.0 * lost_ / sent();
}

std::optional<RoundTripSummary> PingStatistics::roundTrips() const
{
    if (answered_ == 0) return std::nullopt;
    // Population deviation: a sum of 50 over 2 answers gives an mdev of 5; max(0) keeps a rounding
    // result below zero out of sqrt.
    return RoundTripSummary{min_, mean_, max_, std::sqrt(std::max(0.0, sumOfSquaredDeviations_ / answered_))};
}

QString PingStatistics::Summary() const
{
    const auto ms = [](double value) { return QString::number(value, 'f', 2); };
    QString text = QStringLiteral("Sent %1, answered %2, lost %3 (%4%)")
                       .arg(sent())
                       .arg(answered_)
                       .arg(lost_)
                       .arg(QString::number(lossPercent(), 'f', 1));
    if (failed_ > 0) text += QStringLiteral(", probe failed %1").arg(failed_);
    if (const auto rtt = roundTrips())
        text += QStringLiteral("; min/avg/max/mdev %1/%2/%3/%4 ms")
                    .arg(ms(rtt->min), ms(rtt->average), ms(rtt->max), ms(rtt->meanDeviation));
    return text;
}

void PingSeries::Add(const PingSample& sample)
{
    samples_.push_back(sample);
    statistics_.Add(sample.status, sample.milliseconds);
}
