#include "platform/round_trip.h"

#include <gtest/gtest.h>

namespace {

TEST(EchoRoundTrip, MonotonicDifferenceIsTheMeasureAndAnAgreeingStampRefinesIt)
{
    struct Case {
        const char* what;
        double monotonicMs;
        std::optional<double> stampedMs;
        uint32_t expected;
    } cases[] = {
        {"no stamp", 12.7, std::nullopt, 12},
        {"stamp a little earlier, as the wake-up comes after it", 13.05, 12.3, 12},
        {"stamp just within a millisecond", 20.4, 21.3, 21},
        {"wall clock stepped forward by 2 s", 12.9, 2012.2, 12},
        {"wall clock stepped forward by 2.3 s", 40.2, 2340.1, 40},
        {"wall clock stepped forward by 5 ms", 3.2, 8.1, 3},
        {"wall clock stepped back", 12.9, -1987.1, 12},
        {"stamp 1.5 ms away", 30.0, 28.5, 30},
        {"nothing measurable", -0.2, std::nullopt, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(icmp::RoundTripMilliseconds(c.monotonicMs, c.stampedMs), c.expected) << c.what;
}

}  // namespace
