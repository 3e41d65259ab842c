// The UDP probe network on 127.0.0.1 and ::1, with no privilege: the port
// unreachable a probe provokes is its Reached answer, many probes in flight
// each get their own, a forgotten probe's answer goes to nobody, and every
// probe of the network is one flow.

#include "tracing/udp_network.h"
#include "tracing/udp_probe_identity.h"

#include "loopback_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

using tracing::Answer;
using tracing::AnswerKind;
using tracing::ProbeNetwork;

constexpr int kTtl = 64;

// True when a UDP socket could take port `port` of `address`.
bool PortIsFree(const Loopback& loopback, uint16_t port)
{
    sockaddr_storage record{};
    if (loopback.family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(record);
        v4 = {AF_INET, htons(port), {}, {}};
        inet_pton(AF_INET, loopback.address, &v4.sin_addr);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(record);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, loopback.address, &v6.sin6_addr);
    }
    const int fd = socket(loopback.family, SOCK_DGRAM, 0);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&record),
                            loopback.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
    close(fd);
    return bound;
}

class UdpNetworkOnLoopback : public ::testing::TestWithParam<Loopback> {
protected:
    std::unique_ptr<ProbeNetwork> network;

    void SetUp() override
    {
        if (!PortIsFree(GetParam(), tracing::kUdpProbePort))
            GTEST_SKIP() << "something here holds UDP port " << tracing::kUdpProbePort;
        std::string failure;
        network = tracing::OpenUdpNetwork(GetParam().address, failure);
        ASSERT_TRUE(network) << failure;
    }

    // Every answer until `expected` of them came, or `withinMs` passed.
    std::vector<Answer> AnswersUntil(size_t expected, int withinMs = 1000)
    {
        std::vector<Answer> answers;
        QElapsedTimer clock;
        clock.start();
        while (answers.size() < expected && clock.elapsed() < withinMs)
            for (const Answer& answer : network->Wait(20)) answers.push_back(answer);
        return answers;
    }

    int SendOrFail()
    {
        const tracing::Sent sent = network->Send(kTtl);
        EXPECT_GE(sent.probe, 0) << sent.failure;
        return sent.probe;
    }
};

TEST_P(UdpNetworkOnLoopback, AProbeToTheHostIsReachedWithASaneTime)
{
    const int probe = SendOrFail();
    const std::vector<Answer> answers = AnswersUntil(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].probe, probe);
    EXPECT_EQ(answers[0].kind, AnswerKind::Reached);
    EXPECT_EQ(answers[0].from, GetParam().address);
    EXPECT_GE(answers[0].roundTripMs, 0);
    EXPECT_LT(answers[0].roundTripMs, 100);
}

// Sixteen probes out at once, their answers read 60 ms after they came: each
// probe gets one answer, and its time is its arrival's (the kernel's stamp),
// not its reading's.
TEST_P(UdpNetworkOnLoopback, ProbesInFlightGetTheirOwnAnswersTimedAtArrival)
{
    std::set<int> sent;
    for (int i = 0; i < 16; ++i) sent.insert(SendOrFail());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::vector<Answer> answers = AnswersUntil(sent.size());

    std::multiset<int> answered;
    std::vector<double> times;
    for (const Answer& answer : answers) {
        answered.insert(answer.probe);
        times.push_back(answer.roundTripMs);
        EXPECT_EQ(answer.kind, AnswerKind::Reached);
    }
    EXPECT_EQ(answered, std::multiset<int>(sent.begin(), sent.end()));
    ASSERT_FALSE(times.empty());
    std::nth_element(times.begin(), times.begin() + ptrdiff_t(times.size() / 2), times.end());
    EXPECT_LT(times[times.size() / 2], 30) << "median of the round trips, read 60 ms late";
}

TEST_P(UdpNetworkOnLoopback, AForgottenProbesLateAnswerGoesToNobody)
{
    const int forgotten = SendOrFail();
    network->Forget(forgotten);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its answer is in by now
    const int next = SendOrFail();
    const std::vector<Answer> answers = AnswersUntil(2, 200);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].probe, next);
}

// The first probe's port unreachable is queued when the second is sent, which
// makes that send fail once: the error is read (and is the first probe's
// answer) and the second probe goes out all the same.
TEST_P(UdpNetworkOnLoopback, ASendPastAQueuedErrorGoesOutAndTheErrorAnswersItsProbe)
{
    const int first = SendOrFail();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int second = SendOrFail();
    const std::vector<Answer> answers = AnswersUntil(2);
    std::set<int> answered;
    for (const Answer& answer : answers) answered.insert(answer.probe);
    EXPECT_EQ(answered, (std::set<int>{first, second}));
    EXPECT_EQ(answers.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, UdpNetworkOnLoopback, ::testing::ValuesIn(kLoopbacks),
                         [](const auto& info) { return std::string(info.param.family == AF_INET ? "IPv4" : "IPv6"); });

// A listener on 127.0.0.2:33434 sees what a probe target sees: every probe of
// one network from one source port, each with a payload of its own.
TEST(UdpNetworkFlow, EveryProbeLeavesFromOneSourcePortToPort33434)
{
    const Loopback target{"127.0.0.2", AF_INET};
    const int listener = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{AF_INET, htons(tracing::kUdpProbePort), {}, {}};
    inet_pton(AF_INET, target.address, &address.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(listener);
        GTEST_SKIP() << "cannot hold " << target.address << " port " << tracing::kUdpProbePort;
    }
    std::string failure;
    const std::unique_ptr<ProbeNetwork> network = tracing::OpenUdpNetwork(target.address, failure);
    ASSERT_TRUE(network) << failure;
    constexpr int kProbes = 12;
    for (int ttl = 1; ttl <= kProbes; ++ttl) ASSERT_GE(network->Send(ttl).probe, 0);

    std::set<uint16_t> sourcePorts;
    std::set<std::vector<uint8_t>> payloads;
    for (int i = 0; i < kProbes; ++i) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) break;
        std::vector<uint8_t> payload(256);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = recvfrom(listener, payload.data(), payload.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
        ASSERT_GE(size, 0);
        payload.resize(size_t(size));
        EXPECT_EQ(payload.size(), tracing::kUdpProbePayloadSize);
        sourcePorts.insert(ntohs(from.sin_port));
        payloads.insert(payload);
    }
    close(listener);
    EXPECT_EQ(sourcePorts.size(), 1u);
    EXPECT_EQ(payloads.size(), size_t(kProbes));
}

}  // namespace
