#include "platform/net/round_trip.h"

#include <gtest/gtest.h>

namespace {

TEST(EchoRoundTrip, MonotonicDifferenceIsTheMeasureAndAnAgreeingStampRefinesIt)
{
    struct Case {
        const char* what;
        double monotonicMs;
        std::optional<double> stampedMs;
        double expected;
    } cases[] = {
        {"no stamp", 12.7, std::nullopt, 12.7},
        {"stamp a little earlier, as the wake-up comes after it", 13.05, 12.3, 12.3},
        {"stamp just within a millisecond", 20.4, 21.3, 21.3},
        {"wall clock stepped forward by 2 s", 12.9, 2012.2, 12.9},
        {"wall clock stepped forward by 2.3 s", 40.2, 2340.1, 40.2},
        {"wall clock stepped forward by 5 ms", 3.2, 8.1, 3.2},
        {"wall clock stepped back", 12.9, -1987.1, 12.9},
        {"stamp 1.5 ms away", 30.0, 28.5, 30.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(icmp::ArrivalRoundTripMs(c.monotonicMs, c.stampedMs, 0), c.expected) << c.what;
}

// An answer read late (others were read, or probes sent, first) keeps its
// arrival time: the stamp's age is taken off the monotonic difference, and
// only a step of the wall clock between send and reading undoes that.
TEST(EchoRoundTrip, AnAnswerReadLateKeepsItsStampedTime)
{
    struct Case {
        const char* what;
        double monotonicMs;
        std::optional<double> stampedMs;
        double stampAgeMs;
        double expected;
    } cases[] = {
        {"read at once", 10.2, 10.0, 0.0, 10.0},
        {"read 25 ms after it came", 35.1, 10.0, 25.0, 10.0},
        {"read 25 ms late, no stamp", 35.1, std::nullopt, 25.0, 35.1},
        {"wall clock stepped forward between send and arrival", 35.1, 2010.0, 25.0, 35.1},
        {"wall clock stepped back between arrival and reading", 35.1, 10.0, -1975.0, 35.1},
        {"wall clock stepped forward between arrival and reading", 35.1, 10.0, 2025.0, 35.1},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(icmp::ArrivalRoundTripMs(c.monotonicMs, c.stampedMs, c.stampAgeMs), c.expected) << c.what;
}

// An answer matched to a probe: a stamp older than the send, when the clocks
// agree, shows that it came before the probe left, so it answers another one;
// otherwise it is timed as any answer.
TEST(EchoRoundTrip, AnAnswerStampedBeforeItsProbeLeftIsNoneOfItsAnswers)
{
    struct Case {
        const char* what;
        double monotonicMs;
        std::optional<double> stampedMs;
        double stampAgeMs;
        std::optional<double> expected;
    } cases[] = {
        {"stamped 20 ms before the send, read at once", 0.05, -19.96, 20.01, std::nullopt},
        {"stamped a few microseconds before the send", 0.03, -0.004, 0.034, std::nullopt},
        {"stamped as the probe left", 0.03, 0.0, 0.03, 0.0},
        {"stamped after the send", 0.05, 0.02, 0.03, 0.02},
        {"no stamp", 0.05, std::nullopt, 0.0, 0.05},
        {"wall clock stepped back 2 s: the monotonic time stands", 12.9, -1987.1, 0.0, 12.9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(icmp::AnswerRoundTripMs(c.monotonicMs, c.stampedMs, c.stampAgeMs), c.expected) << c.what;
}

}  // namespace
