// The sockets layer's UDP sockets and ICMP listener on loopback: what the
// listener hands out, and that it neither waits too long nor hands out stale errors.

#include "bed_support.h"
#include "platform/packet.h"
#include "platform/winsock.h"

#include <QElapsedTimer>
#include <QThread>

namespace {

using winsock::kAfInet;
using winsock::kInvalidSocket;
using winsock::kSocketError;
using winsock::SOCKET;
using winsock::sockaddr_in;

constexpr uint16_t kClosedPort = 33434;

class UdpLayer : public ::testing::Test {
protected:
    SOCKET sender = kInvalidSocket;
    SOCKET listener = kInvalidSocket;
    const uint32_t loopback = winsock::inet_addr("127.0.0.1");

    void SetUp() override
    {
        REQUIRE_BED();  // nothing in the client namespace listens on the probe port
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
        ASSERT_EQ(winsock::setsockopt(s, winsock::kSolSocket, winsock::kSoRcvtimeo, reinterpret_cast<const char*>(&milliseconds),
                                      sizeof milliseconds),
                  0);
    }

    int SendToClosedPort()
    {
        const sockaddr_in to{kAfInet, winsock::htons(kClosedPort), {loopback}, {}};
        return winsock::sendto(sender, "87654321", 8, 0, &to, sizeof to);
    }

    int Receive(std::vector<uint8_t>& bytes, sockaddr_in& from)
    {
        bytes.assign(256, 0);
        int length = sizeof from;
        const int received =
            winsock::recvfrom(listener, reinterpret_cast<char*>(bytes.data()), 256, 0, &from, &length);
        bytes.resize(size_t(std::max(received, 0)));
        return received;
    }
};

TEST_F(UdpLayer, ListenerShowsTheErrorAsARawIcmpPacket)
{
    ASSERT_EQ(SendToClosedPort(), 8);
    sockaddr_in local{};
    int localLength = sizeof local;
    ASSERT_EQ(winsock::getsockname(sender, &local, &localLength), 0);

    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    ASSERT_GT(Receive(bytes, from), 0);

    EXPECT_EQ(from.sin_family, kAfInet);
    EXPECT_EQ(from.sin_addr.s_addr, loopback);
    const std::optional<packet::IcmpPacket> packet = packet::ParseIcmpPacket(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ip.source, loopback);
    EXPECT_EQ(packet->icmp.header.type, packet::kIcmpDestinationUnreachable);
    EXPECT_EQ(packet->icmp.header.code, 3);
    ASSERT_TRUE(packet->icmp.quoted);
    EXPECT_EQ(packet->icmp.quoted->protocol, packet::kProtocolUdp);
    EXPECT_EQ(packet->icmp.quoted->destination, loopback);
    EXPECT_EQ(packet->icmp.quoted->destinationPort, kClosedPort);
    EXPECT_EQ(packet->icmp.quoted->sourcePort, winsock::htons(local.sin_port)  /* back to host order */);
}

// An error that was queued before a datagram left answers an earlier one; it
// must neither fail the send nor be handed out as the new datagram's answer.
TEST_F(UdpLayer, ErrorsQueuedBeforeASendAreDropped)
{
    ASSERT_EQ(SendToClosedPort(), 8);
    QThread::msleep(50);  // its port-unreachable is queued by now
    ASSERT_EQ(SendToClosedPort(), 8);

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

}  // namespace
