// Answers that came before their probe left, forged by a raw socket on the
// client's loopback (root only: no rerun). However well they name the probe,
// the probe keeps its own answer, or none, and never a round trip that ends
// before it began.

#include "bed_support.h"
#include "loopback_addresses.h"

#include "platform/net/packet.h"
#include "platform/net/packet6.h"
#include "tracing/icmp_network.h"
#include "tracing/udp_network.h"
#include "tracing/udp_probe_identity.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

using tracing::Answer;
using tracing::ProbeNetwork;

constexpr int kTtl = 64;
constexpr uint8_t kPortUnreachable = 3;
constexpr uint8_t kPortUnreachable6 = 4;
// Long enough for a forged message to be queued before the next send.
constexpr auto kSettle = std::chrono::milliseconds(20);

void PutWord(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.push_back(uint8_t(value >> 8));
    bytes.push_back(uint8_t(value));
}

class EarlyAnswersOnBed : public ::testing::TestWithParam<Loopback> {
protected:
    int raw = -1;  // hears every echo request, and sends what is forged

    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) GTEST_SKIP() << "forging needs a raw socket";
        raw = socket(GetParam().family, SOCK_RAW | SOCK_CLOEXEC, ipv6() ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
        ASSERT_GE(raw, 0);
    }
    void TearDown() override
    {
        if (raw >= 0) close(raw);
    }

    bool ipv6() const { return GetParam().family == AF_INET6; }

    std::array<uint8_t, 16> Loopback16() const
    {
        std::array<uint8_t, 16> bytes{};
        inet_pton(GetParam().family, GetParam().address, bytes.data());
        return bytes;
    }

    // Sends an ICMP (ICMPv6) message, from its header on, from the loopback to
    // itself; ICMPv6 checksums the kernel fills in.
    bool SendToSelf(std::vector<uint8_t> message) const
    {
        if (!ipv6()) {
            const uint16_t checksum = packet::InternetChecksum(message);
            message[2] = uint8_t(checksum >> 8);
            message[3] = uint8_t(checksum);
        }
        sockaddr_storage to{};
        to.ss_family = sa_family_t(GetParam().family);
        const std::array<uint8_t, 16> self = Loopback16();
        if (ipv6())
            std::memcpy(&reinterpret_cast<sockaddr_in6&>(to).sin6_addr, self.data(), 16);
        else
            std::memcpy(&reinterpret_cast<sockaddr_in&>(to).sin_addr, self.data(), 4);
        const socklen_t length = ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return sendto(raw, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), length) > 0;
    }

    // The loopback's port unreachable for a probe datagram from `sourcePort`,
    // quoting it whole.
    std::vector<uint8_t> PortUnreachableFor(uint16_t sourcePort,
                                            const std::array<uint8_t, tracing::kUdpProbePayloadSize>& payload) const
    {
        std::vector<uint8_t> udp;
        PutWord(udp, sourcePort);
        PutWord(udp, tracing::kUdpProbePort);
        PutWord(udp, uint16_t(8 + payload.size()));
        PutWord(udp, 0);
        udp.insert(udp.end(), payload.begin(), payload.end());
        std::vector<uint8_t> message{ipv6() ? packet::kIcmp6DestinationUnreachable : packet::kIcmpDestinationUnreachable,
                                     ipv6() ? kPortUnreachable6 : kPortUnreachable, 0, 0, 0, 0, 0, 0};
        const std::array<uint8_t, 16> self = Loopback16();
        if (ipv6()) {
            std::vector<uint8_t> header{0x60, 0, 0, 0};
            PutWord(header, uint16_t(udp.size()));
            header.push_back(packet::kProtocolUdp);
            header.push_back(kTtl);
            for (int copy = 0; copy < 2; ++copy) header.insert(header.end(), self.begin(), self.end());
            message.insert(message.end(), header.begin(), header.end());
            message.insert(message.end(), udp.begin(), udp.end());
            return message;
        }
        uint32_t address;
        std::memcpy(&address, self.data(), 4);
        const std::vector<uint8_t> datagram = packet::BuildIpv4Packet(address, address, packet::kProtocolUdp, kTtl, udp);
        message.insert(message.end(), datagram.begin(), datagram.end());
        return message;
    }

    // The echo id and sequence of the next echo request the raw socket hears.
    std::optional<std::pair<uint16_t, uint16_t>> NextEchoRequest() const
    {
        pollfd p{raw, POLLIN, 0};
        while (poll(&p, 1, 1000) == 1) {
            uint8_t bytes[1500];
            const ssize_t size = recv(raw, bytes, sizeof bytes, 0);
            if (size <= 0) return std::nullopt;
            const packet::Bytes read(bytes, size_t(size));
            std::optional<packet::IcmpHeader> header;
            if (ipv6()) {
                if (const auto message = packet::ParseIcmp6Message(read)) header = message->header;
            } else if (const auto parsed = packet::ParseIcmpPacket(read)) {
                header = parsed->icmp.header;
            }
            if (header && header->type == (ipv6() ? packet::kIcmp6EchoRequest : packet::kIcmpEchoRequest))
                return std::pair{header->id, header->sequence};
        }
        return std::nullopt;
    }

    std::vector<uint8_t> EchoReply(uint16_t id, uint16_t sequence) const
    {
        std::vector<uint8_t> message{ipv6() ? packet::kIcmp6EchoReply : packet::kIcmpEchoReply, 0, 0, 0};
        PutWord(message, id);
        PutWord(message, sequence);
        message.resize(message.size() + 32, 'a');
        return message;
    }

    // Every answer the network hands out within `ms`.
    static std::vector<Answer> AnswersWithin(ProbeNetwork& network, int ms)
    {
        std::vector<Answer> answers;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            for (const Answer& answer : network.Wait(20)) answers.push_back(answer);
        return answers;
    }
};

// A port unreachable that quotes the next probe's datagram in full is queued
// before that probe is sent (whose send then fails once, and the queue is
// read): the probe was not out, so it answers nothing. A listener on the probe
// port keeps the host from answering for real.
TEST_P(EarlyAnswersOnBed, AUdpErrorQueuedBeforeItsProbeLeftAnswersNothing)
{
    const int listener = socket(GetParam().family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage port{};
    port.ss_family = sa_family_t(GetParam().family);
    const std::array<uint8_t, 16> self = Loopback16();
    if (ipv6()) {
        reinterpret_cast<sockaddr_in6&>(port).sin6_port = htons(tracing::kUdpProbePort);
        std::memcpy(&reinterpret_cast<sockaddr_in6&>(port).sin6_addr, self.data(), 16);
    } else {
        reinterpret_cast<sockaddr_in&>(port).sin_port = htons(tracing::kUdpProbePort);
        std::memcpy(&reinterpret_cast<sockaddr_in&>(port).sin_addr, self.data(), 4);
    }
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&port), ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
              0);
    std::string failure;
    const std::unique_ptr<ProbeNetwork> network = tracing::OpenUdpNetwork(QString(GetParam().address).toStdString(), failure);
    ASSERT_TRUE(network) << failure;

    const int first = network->Send(kTtl).probe;
    ASSERT_GE(first, 0);
    std::array<uint8_t, 64> datagram{};
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size = recvfrom(listener, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                  &fromLength);
    ASSERT_EQ(size, ssize_t(tracing::kUdpProbePayloadSize));
    const uint16_t sourcePort = ntohs(ipv6() ? reinterpret_cast<sockaddr_in6&>(from).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(from).sin_port);
    const uint32_t tag = uint32_t(datagram[4]) << 24 | uint32_t(datagram[5]) << 16 | uint32_t(datagram[6]) << 8 |
                         datagram[7];

    // The first probe, out, takes the forged answer that quotes it.
    ASSERT_TRUE(SendToSelf(PortUnreachableFor(sourcePort, tracing::UdpProbePayload(tag, first))));
    const std::vector<Answer> answered = AnswersWithin(*network, 100);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].probe, first);
    EXPECT_GE(answered[0].roundTripMs, 0);

    ASSERT_TRUE(SendToSelf(PortUnreachableFor(sourcePort, tracing::UdpProbePayload(tag, first + 1))));
    std::this_thread::sleep_for(kSettle);
    const int second = network->Send(kTtl).probe;
    ASSERT_EQ(second, first + 1);
    for (const Answer& answer : AnswersWithin(*network, 200))
        EXPECT_NE(answer.probe, second) << "taken, " << answer.roundTripMs << " ms";
    close(listener);
}

// An echo reply naming the next echo comes before that echo is sent: the
// echo goes on waiting, and the host's own reply is its answer.
TEST_P(EarlyAnswersOnBed, AnEchoReplyComeBeforeItsEchoLeftIsNotItsAnswer)
{
    std::string failure;
    const std::unique_ptr<ProbeNetwork> network = tracing::OpenIcmpNetwork(QString(GetParam().address).toStdString(), failure);
    ASSERT_TRUE(network) << failure;

    const int first = network->Send(kTtl).probe;
    ASSERT_GE(first, 0);
    const auto echo = NextEchoRequest();
    ASSERT_TRUE(echo);
    AnswersWithin(*network, 100);  // the first echo's reply

    ASSERT_TRUE(SendToSelf(EchoReply(echo->first, uint16_t(echo->second + 1))));
    std::this_thread::sleep_for(kSettle);
    const int second = network->Send(kTtl).probe;
    ASSERT_GE(second, 0);
    const auto next = NextEchoRequest();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->second, uint16_t(echo->second + 1));
    const std::vector<Answer> answers = AnswersWithin(*network, 200);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].probe, second);
    EXPECT_GE(answers[0].roundTripMs, 0);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, EarlyAnswersOnBed, ::testing::ValuesIn(kLoopbacks),
                         [](const auto& info) { return std::string(info.param.family == AF_INET ? "IPv4" : "IPv6"); });

}  // namespace
