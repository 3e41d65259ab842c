#include "platform/round_trip.h"

#include <algorithm>
#include <cmath>

namespace icmp {

namespace {

constexpr double kStampAgreementMs = 1.0;

}  // namespace

uint32_t RoundTripMilliseconds(double monotonicMs, std::optional<double> stampedMs)
{
    double ms = monotonicMs;
    if (stampedMs && std::abs(*stampedMs - monotonicMs) <= kStampAgreementMs) ms = *stampedMs;
    return uint32_t(std::floor(std::clamp(ms, 0.0, double(UINT32_MAX))));
}

}  // namespace icmp
