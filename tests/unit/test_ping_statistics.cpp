/*
 * Tests the running statistics of a ping run: counts by status, loss percent, round-trip min,
 * average, max and mean deviation, and a one-line summary. Only answered probes feed the round
 * trips. A lost probe counts as sent and lost. A failed probe counts only as failed. The summary
 * adds its round-trip part only when something answered, and its failure part only when something
 * failed.
 */
#include "results/ping_statistics.h"

#include <gtest/gtest.h>

namespace {

constexpr PingStatus kOk = PingStatus::Answered;
constexpr PingStatus kLost = PingStatus::NoResponse;
constexpr PingStatus kFailed = PingStatus::ProbeFailed;

struct Ping {
    PingStatus status;
    double ms;
};

TEST(PingStatistics, CountsAndRoundTripsOfARun)
{
    struct Case {
        const char* name;
        // The 9999 ms given to lost and failed probes would show up in the round trips if their
        // times were counted.
        std::vector<Ping> pings;
        int sent, answered, lost, failed;
        double lossPercent;
        std::optional<RoundTripSummary> rtt;
        const char* summary;
    } cases[] = {
        {"nothing yet", {}, 0, 0, 0, 0, 0, std::nullopt, "Sent 0, answered 0, lost 0 (0.0%)"},
        {"no answers at all", {{kLost, 9999}, {kLost, 9999}, {kLost, 9999}}, 3, 0, 3, 0, 100, std::nullopt,
         "Sent 3, answered 0, lost 3 (100.0%)"},
        {"one answer", {{kOk, 12.5}}, 1, 1, 0, 0, 0, RoundTripSummary{12.5, 12.5, 12.5, 0},
         "Sent 1, answered 1, lost 0 (0.0%); min/avg/max/mdev 12.50/12.50/12.50/0.00 ms"},
        {"two answers", {{kOk, 10}, {kOk, 20}}, 2, 2, 0, 0, 0, RoundTripSummary{10, 15, 20, 5},
         "Sent 2, answered 2, lost 0 (0.0%); min/avg/max/mdev 10.00/15.00/20.00/5.00 ms"},
        // A failed probe was never sent: it is neither a loss nor a round trip.
        {"losses and failures",
         {{kOk, 3}, {kLost, 9999}, {kOk, 1}, {kFailed, 9999}, {kOk, 4}, {kOk, 2}},
         5, 4, 1, 1, 20, RoundTripSummary{1, 2.5, 4, 1.118033988749895},
         "Sent 5, answered 4, lost 1 (20.0%), probe failed 1; min/avg/max/mdev 1.00/2.50/4.00/1.12 ms"},
        {"only failures", {{kFailed, 0}, {kFailed, 0}}, 0, 0, 0, 2, 0, std::nullopt,
         "Sent 0, answered 0, lost 0 (0.0%), probe failed 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PingStatistics statistics;
        for (const Ping& ping : c.pings) statistics.Add(ping.status, ping.ms);
        EXPECT_EQ(statistics.sent(), c.sent);
        EXPECT_EQ(statistics.answered(), c.answered);
        EXPECT_EQ(statistics.lost(), c.lost);
        EXPECT_EQ(statistics.failed(), c.failed);
        EXPECT_DOUBLE_EQ(statistics.lossPercent(), c.lossPercent);
        // Round trips exist exactly when at least one probe answered, which includes the all-lost
        // and all-failed cases.
        ASSERT_EQ(statistics.roundTrips().has_value(), c.rtt.has_value());
        if (c.rtt) {
            EXPECT_DOUBLE_EQ(statistics.roundTrips()->min, c.rtt->min);
            EXPECT_DOUBLE_EQ(statistics.roundTrips()->average, c.rtt->average);
            EXPECT_DOUBLE_EQ(statistics.roundTrips()->max, c.rtt->max);
            // Compared within a tolerance because the deviation comes from a square root.
            EXPECT_NEAR(statistics.roundTrips()->meanDeviation, c.rtt->meanDeviation, 1e-12);
        }
        EXPECT_EQ(statistics.Summary().toStdString(), c.summary);
    }
}

TEST(PingStatistics, DeviationStaysExactOverADayOfSimilarTimes)
{
    // Large, nearly equal values: a naive sum of squares loses every digit here.
    PingStatistics statistics;
    // 86400 values alternate between 99999.5 and 100000.5. The mean is exactly 100000 and the
    // deviation exactly 0.5, so both are checked to 1e-9.
    for (int i = 0; i < 86400; ++i) statistics.Add(kOk, 100000.0 + (i % 2 ? 0.5 : -0.5));
    EXPECT_NEAR(statistics.roundTrips()->meanDeviation, 0.5, 1e-9);
    EXPECT_NEAR(statistics.roundTrips()->average, 100000.0, 1e-9);
}

}  // namespace
