// One probe to the target over the simulated route.
#include "simulated_network.h"
#include "tracing/ping_once.h"

#include <gtest/gtest.h>

namespace {

SimulatedHop Target(double delayMs)
{
    return Answering(QStringLiteral("198.51.100.7"), delayMs);
}

// One case gives a route, when the abort flag is raised, the expected result, and the simulated
// time the call should take.
struct PingCase {
    const char* name;
    SimulatedRoute route;
    double abortAtMs;  // from the send; past the wait: never
    bool answered;
    double roundTripMs;
    QString failure;
    double tookMs;
};

SimulatedRoute SilentTarget()
{
    // A route with no hops before it and a target that never answers.
    return {{}, Target(1), TargetBehaviour::Silent};
}

SimulatedRoute UnsendableTarget()
{
    SimulatedHop target = Target(1);
    // The send itself fails, so no time passes, and the failure text is reported as it stands.
    target.sendFailure = QStringLiteral("Network is unreachable");
    return {{}, target};
}

SimulatedRoute TargetTheHelperRefuses()
{
    SimulatedHop target = Target(3);
    // The send succeeds, and the helper's refusal arrives 3 ms later as the failure text.
    target.refusal = QStringLiteral("send-failed");
    return {{}, target};
}

class PingOnce : public ::testing::TestWithParam<PingCase> {};

TEST_P(PingOnce, AnswersOrWaitsItsWait)
{
    const PingCase& expected = GetParam();
    SimulatedNetwork network(expected.route);
    std::atomic<bool> abort = false;
    const double startMs = network.NowMs();
    // The flag is raised on the simulated clock, `abortAtMs` after the start.
    network.SetFlagAt(startMs + expected.abortAtMs, abort);
    // TTL 64 and a wait of 500 ms. The silent case therefore takes exactly 500 ms.
    const tracing::PingResult result = tracing::PingOnce(network, 64, 500, abort);
    EXPECT_EQ(result.answered, expected.answered);
    EXPECT_EQ(result.roundTripMs, expected.roundTripMs);
    EXPECT_EQ(result.failure, expected.failure);
    // In the aborted case the flag rises at 130 ms but the call returns at 140 ms, on the boundary
    // of the wait slice it was in.
    EXPECT_EQ(network.NowMs() - startMs, expected.tookMs);
    // No single wait may exceed 20 ms, which bounds how late an abort can be noticed.
    EXPECT_LE(network.longestWaitMs, 20);
    // Every probe the call started must be finished or dropped by the time it returns.
    EXPECT_EQ(network.outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PingOnce,
                         ::testing::Values(PingCase{"Answered", {{}, Target(37)}, 1000, true, 37, {}, 37},
                                           PingCase{"Silent", SilentTarget(), 1000, false, 0, {}, 500},
                                           PingCase{"Aborted", SilentTarget(), 130, false, 0, {}, 140},
                                           PingCase{"NotSent", UnsendableTarget(), 1000, false, 0,
                                                    "Network is unreachable", 0},
                                           PingCase{"RefusedAfterItsSend", TargetTheHelperRefuses(), 1000, false, 0,
                                                    "send-failed", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
