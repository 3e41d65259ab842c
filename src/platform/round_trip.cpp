/*
 * Picks the round trip of an echo: the kernel's stamp is used when it agrees within
 * kStampAgreementMs with the monotonic difference less the stamp's age, and the monotonic
 * difference is used otherwise.
 */
#include "platform/round_trip.h"

#include <algorithm>
#include <cmath>

namespace icmp {

namespace {

constexpr double kStampAgreementMs = 1.0;

}  // namespace

double RefinedRoundTripMs(double monotonicMs, std::optional<double> stampedMs)
{
    return ArrivalRoundTripMs(monotonicMs, stampedMs, 0);
}

double ArrivalRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs)
{
    // For example, monotonic 12.4, stamped 11.9 and age 0 give 11.9; a stamp of 10.0 would give
    // 12.4.
    if (stampedMs && std::abs(*stampedMs - (monotonicMs - stampAgeMs)) <= kStampAgreementMs) return *stampedMs;
    return monotonicMs;
}

uint32_t RoundTripMilliseconds(double monotonicMs, std::optional<double> stampedMs)
{
    // Clamping before the cast turns negative values into 0 and keeps large ones within uint32_t.
    return uint32_t(std::floor(std::clamp(RefinedRoundTripMs(monotonicMs, stampedMs), 0.0, double(UINT32_MAX))));
}

}  // namespace icmp
