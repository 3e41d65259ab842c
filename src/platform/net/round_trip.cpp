/*
 * Picks the round trip of one probe: the kernel's stamp when it agrees with the monotonic
 * difference, otherwise that difference.
 */
#include "platform/net/round_trip.h"

#include <cmath>

namespace icmp {

namespace {

constexpr double kStampAgreementMs = 1.0;

bool StampAgrees(double monotonicMs, const std::optional<double>& stampedMs, double stampAgeMs)
{
    // Example: monotonic 12.4, age 2.0 and stamp 10.1 agree (0.3 apart, so 10.1 is used); stamp
    // 5.0 does not, so 12.4 stands.
    return stampedMs && std::abs(*stampedMs - (monotonicMs - stampAgeMs)) <= kStampAgreementMs;
}

}  // namespace

double ArrivalRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs)
{
    return StampAgrees(monotonicMs, stampedMs, stampAgeMs) ? *stampedMs : monotonicMs;
}

std::optional<double> AnswerRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs)
{
    // A negative stamp drops the answer only when it agrees; a disagreeing one is ignored like any
    // other.
    if (StampAgrees(monotonicMs, stampedMs, stampAgeMs) && *stampedMs < 0) return std::nullopt;
    return ArrivalRoundTripMs(monotonicMs, stampedMs, stampAgeMs);
}

}  // namespace icmp
