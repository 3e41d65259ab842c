// The ICMP probe network on this machine's loopback: several echoes in
// flight, each answered once with its own probe, a forgotten one never, in
// both families; through a ping socket where the ping group range allows one
// (no privilege needed), else a raw socket as root.
#include "platform/net/packet6.h"
#include "tracing/icmp_network.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

namespace {

using tracing::Answer;
using tracing::AnswerKind;
using tracing::IcmpNetwork;

const char* const kLoopbacks[] = {"127.0.0.1", "::1"};

std::unique_ptr<IcmpNetwork> OpenOrSkipWhy(const std::string& target, std::string& why)
{
    auto network = tracing::OpenIcmpNetwork(target, why);
    if (network && network->path() == tracing::IcmpPath::Helper) {
        why = "no helper beside the tests; the helper's path is tested on the bed";
        return nullptr;
    }
    return network;
}

// The answers to `probes` that come within `waitMs`, by probe.
std::map<int, std::vector<Answer>> Collect(IcmpNetwork& network, size_t probes, double waitMs)
{
    std::map<int, std::vector<Answer>> answers;
    const double end = network.NowMs() + waitMs;
    size_t count = 0;
    while (network.NowMs() < end && count < probes) {
        for (const Answer& answer : network.Wait(20)) {
            answers[answer.probe].push_back(answer);
            ++count;
        }
    }
    return answers;
}

TEST(IcmpNetworkOnLoopback, SeveralEchoesInFlightAreEachAnsweredOnce)
{
    for (const char* loopback : kLoopbacks) {
        SCOPED_TRACE(loopback);
        std::string why;
        const auto network = OpenOrSkipWhy(loopback, why);
        if (!network) GTEST_SKIP() << why;
        std::set<int> probes;
        for (int i = 0; i < 6; ++i) {
            const tracing::Sent sent = network->Send(64);
            ASSERT_NE(sent.probe, -1) << sent.failure;
            probes.insert(sent.probe);
        }
        ASSERT_EQ(probes.size(), 6u) << "each echo is a probe of its own";
        const int forgotten = *probes.begin();
        network->Forget(forgotten);
        const auto answers = Collect(*network, probes.size() - 1, 2000);
        EXPECT_FALSE(answers.contains(forgotten));
        for (const int probe : probes) {
            if (probe == forgotten) continue;
            ASSERT_TRUE(answers.contains(probe)) << "probe " << probe;
            ASSERT_EQ(answers.at(probe).size(), 1u);
            const Answer& answer = answers.at(probe).front();
            EXPECT_EQ(answer.kind, AnswerKind::Reached);
            EXPECT_EQ(answer.from, loopback);
            EXPECT_GE(answer.roundTripMs, 0);
            EXPECT_LT(answer.roundTripMs, 500);
        }
        // Nothing more comes for them.
        EXPECT_TRUE(network->Wait(50).empty());
    }
}

// What a raw socket on loopback sees of the echo requests to `loopback`:
// their ids and ICMP checksums (IPv4 behind its header, ICMPv6 as it is).
std::vector<std::pair<uint16_t, uint16_t>> EchoRequestsSeen(int fd, bool ipv6)
{
    std::vector<std::pair<uint16_t, uint16_t>> seen;
    uint8_t data[1500];
    for (;;) {
        const ssize_t size = recv(fd, data, sizeof data, MSG_DONTWAIT);
        if (size <= 0) return seen;
        const packet::Bytes bytes(data, size_t(size));
        std::optional<packet::IcmpHeader> header;
        if (ipv6) {
            header = packet::ParseIcmpHeader(bytes);
            if (header && header->type != packet::kIcmp6EchoRequest) header.reset();
        } else if (const auto ip = packet::ParseIcmpPacket(bytes);
                   ip && ip->icmp.header.type == packet::kIcmpEchoRequest) {
            header = ip->icmp.header;
        }
        if (header) seen.emplace_back(header->id, header->checksum);
    }
}

TEST(IcmpNetworkOnLoopback, EveryEchoOfOneNetworkCarriesOneIdAndOneChecksum)
{
    if (geteuid() != 0) GTEST_SKIP() << "watching the echoes takes a raw socket (root)";
    for (const char* loopback : kLoopbacks) {
        SCOPED_TRACE(loopback);
        const bool ipv6 = std::string_view(loopback).find(':') != std::string_view::npos;
        const int watch = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW, ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
        ASSERT_GE(watch, 0);
        std::string why;
        const auto network = OpenOrSkipWhy(loopback, why);
        if (!network) GTEST_SKIP() << why;
        for (int i = 0; i < 20; ++i) ASSERT_NE(network->Send(64).probe, -1);
        Collect(*network, 20, 2000);
        const auto seen = EchoRequestsSeen(watch, ipv6);
        close(watch);
        ASSERT_EQ(seen.size(), 20u);
        for (const auto& echo : seen) EXPECT_EQ(echo, seen.front());
    }
}

}  // namespace
