#include "platform/net/round_trip.h"

#include <cmath>

namespace icmp {

namespace {

constexpr double kStampAgreementMs = 1.0;

}  // namespace

double ArrivalRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs)
{
    if (stampedMs && std::abs(*stampedMs - (monotonicMs - stampAgeMs)) <= kStampAgreementMs) return *stampedMs;
    return monotonicMs;
}

}  // namespace icmp
