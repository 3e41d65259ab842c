// The sockets layer's UDP sockets and ICMP listener on 127.0.0.1, with no
// test bed and no privilege: what the listener hands out, that it neither
// waits too long nor hands out stale errors, and that a probe takes only the
// answer that quotes its own datagram.

#include "platform/gui/list_view.h"
#include "platform/net/packet.h"
#include "platform/net/winsock.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

namespace {

using winsock::kAfInet;
using winsock::kInvalidSocket;
using winsock::kSocketError;
using winsock::SOCKET;
using winsock::sockaddr_in;

const uint32_t kLoopback = Ipv4("127.0.0.1");

// A UDP socket bound on 127.0.0.1; port 0 takes a free one.
class HeldPort {
public:
    explicit HeldPort(uint16_t port = 0) : socket_(winsock::socket(kAfInet, winsock::kSockDgram, winsock::kIpprotoUdp))
    {
        sockaddr_in address{kAfInet, winsock::htons(port), {kLoopback}, {}};
        int length = sizeof address;
        bound_ = winsock::bind(socket_, &address, sizeof address) == 0 &&
                 winsock::getsockname(socket_, &address, &length) == 0;
        port_ = winsock::htons(address.sin_port);
    }
    ~HeldPort() { winsock::closesocket(socket_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

private:
    SOCKET socket_;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nobody holds: a datagram to it is answered with
// port unreachable.
uint16_t ClosedPort()
{
    HeldPort free;
    return free.bound() ? free.port() : 0;
}

class UdpLayer : public ::testing::Test {
protected:
    SOCKET sender = kInvalidSocket;
    SOCKET listener = kInvalidSocket;
    const uint16_t closedPort = ClosedPort();

    void SetUp() override
    {
        ASSERT_NE(closedPort, 0);
        sender = winsock::socket(kAfInet, winsock::kSockDgram, winsock::kIpprotoUdp);
        listener = winsock::socket(kAfInet, winsock::kSockRaw, winsock::kIpprotoIcmp);
        ASSERT_NE(sender, kInvalidSocket);
        ASSERT_NE(listener, kInvalidSocket);
        SetTimeout(listener, 300);
    }
    void TearDown() override
    {
        if (listener != kInvalidSocket) {
            EXPECT_EQ(winsock::closesocket(listener), 0);
        }
        if (sender != kInvalidSocket) {
            EXPECT_EQ(winsock::closesocket(sender), 0);
        }
    }

    static void SetTimeout(SOCKET s, int32_t milliseconds)
    {
        ASSERT_EQ(winsock::setsockopt(s, winsock::kSolSocket, winsock::kSoRcvtimeo,
                                      reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds),
                  0);
    }

    int SendToClosedPort(SOCKET from)
    {
        const sockaddr_in to{kAfInet, winsock::htons(closedPort), {kLoopback}, {}};
        return winsock::sendto(from, "87654321", 8, 0, &to, sizeof to);
    }

    int Receive(std::vector<uint8_t>& bytes, sockaddr_in& from, int room = 256)
    {
        bytes.assign(size_t(room), 0);
        int length = sizeof from;
        const int received =
            winsock::recvfrom(listener, reinterpret_cast<char*>(bytes.data()), room, 0, &from, &length);
        bytes.resize(size_t(std::max(received, 0)));
        return received;
    }
};

TEST_F(UdpLayer, ListenerShowsTheErrorAsARawIcmpPacket)
{
    ASSERT_EQ(SendToClosedPort(sender), 8);
    sockaddr_in local{};
    int localLength = sizeof local;
    ASSERT_EQ(winsock::getsockname(sender, &local, &localLength), 0);

    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    ASSERT_GT(Receive(bytes, from), 0);

    EXPECT_EQ(from.sin_family, kAfInet);
    EXPECT_EQ(from.sin_addr.s_addr, kLoopback);
    const std::optional<packet::IcmpPacket> packet = packet::ParseIcmpPacket(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ip.source, kLoopback);
    EXPECT_EQ(packet->icmp.header.type, packet::kIcmpDestinationUnreachable);
    EXPECT_EQ(packet->icmp.header.code, 3);
    ASSERT_TRUE(packet->icmp.quoted);
    EXPECT_EQ(packet->icmp.quoted->protocol, packet::kProtocolUdp);
    EXPECT_EQ(packet->icmp.quoted->destination, kLoopback);
    EXPECT_EQ(packet->icmp.quoted->destinationPort, closedPort);
    EXPECT_EQ(packet->icmp.quoted->sourcePort, winsock::htons(local.sin_port) /* back to host order */);
}

// A buffer smaller than the message gets as much as fits, and the count says so.
TEST_F(UdpLayer, MessageLongerThanTheBufferIsCutToFit)
{
    ASSERT_EQ(SendToClosedPort(sender), 8);
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    EXPECT_EQ(Receive(bytes, from, 24), 24);
    EXPECT_EQ(bytes[0] >> 4, 4) << "the IPv4 header comes first";
}

// An error that was queued before a datagram left answers an earlier one; it
// must neither fail the send nor be handed out as the new datagram's answer.
TEST_F(UdpLayer, ErrorsQueuedBeforeASendAreDropped)
{
    ASSERT_EQ(SendToClosedPort(sender), 8);
    QThread::msleep(50);  // its port-unreachable is queued by now
    ASSERT_EQ(SendToClosedPort(sender), 8);

    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    EXPECT_GT(Receive(bytes, from), 0);
    SetTimeout(listener, 100);
    EXPECT_EQ(Receive(bytes, from), kSocketError) << "a second error was handed out";
}

TEST_F(UdpLayer, ListenerGivesUpAfterItsReceiveTimeout)
{
    SetTimeout(listener, 120);
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    from.sin_addr.s_addr = 0x01020304;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(Receive(bytes, from), kSocketError);
    EXPECT_GE(clock.elapsed(), 120);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(from.sin_addr.s_addr, 0x01020304u) << "the source record changed without a message";
}

// The error answering one probe's datagram reaches the listener of another
// probe too; that probe passes it over and waits out its own time.
TEST_F(UdpLayer, AProbeTakesOnlyTheAnswerToItsOwnDatagram)
{
    ProbeSocketPair other;
    ASSERT_TRUE(OpenProbeSocketPair(other, 64));
    ASSERT_EQ(SendToClosedPort(other.sender), 8);
    QThread::msleep(50);  // the other probe's answer is queued by now

    HeldPort open;  // a port that takes the datagram without an answer
    ASSERT_TRUE(open.bound());
    ProbeSocketPair pair;
    ASSERT_TRUE(OpenProbeSocketPair(pair, 64));
    sockaddr_in source{};
    sockaddr_in silentPort = ProbeDestination(kLoopback);
    silentPort.sin_port = winsock::htons(open.port());
    const ProbeOutcome silent = SendProbe(pair, silentPort, "87654321", source);
    EXPECT_FALSE(silent.answered);
    EXPECT_NEAR(silent.elapsedSeconds, 0.3, 0.05);
    EXPECT_EQ(source.sin_addr.s_addr, 0u) << "the source record took another probe's answer";

    sockaddr_in closed = ProbeDestination(kLoopback);
    closed.sin_port = winsock::htons(closedPort);
    const ProbeOutcome answered = SendProbe(pair, closed, "87654321", source);
    EXPECT_TRUE(answered.answered);
    EXPECT_LT(answered.elapsedSeconds, 0.05);
    EXPECT_EQ(source.sin_addr.s_addr, kLoopback);

    CloseProbeSocketPair(pair);
    CloseProbeSocketPair(other);
}

// Ping and trace use the fixed probe port, which must be closed here.
TEST(UdpOnLoopback, PingAndTrace)
{
    {
        HeldPort probePort(kProbePort);
        if (!probePort.bound()) GTEST_SKIP() << "something on this machine holds UDP port " << kProbePort;
    }
    MessageBoxRecorder boxes;
    ProbeFlags flags;
    const float time = PingUDP("127.0.0.1", flags);
    EXPECT_GE(time, 0.0f);
    EXPECT_LT(time, 300.0f);

    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};
    Trace("127.0.0.1", list, flags);
    EXPECT_EQ(RowTexts(tree, {0, 1}), (std::vector<QStringList>{{"1", "127.0.0.1"}, {"Done", " "}}));
    EXPECT_TRUE(boxes.messages.empty());
}

}  // namespace
