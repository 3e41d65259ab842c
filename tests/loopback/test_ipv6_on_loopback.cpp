// IPv6 probes on ::1 with the real sockets, no test bed: the IPv6 listener
// hands out a UDP socket's queued error as an ICMPv6 message quoting that
// datagram, and ping and trace reach the target in both protocols.

#include "platform/gui/list_view.h"
#include "platform/net/packet6.h"
#include "platform/net/winsock.h"
#include "probes/icmp_echo.h"
#include "probes/icmp_trace.h"
#include "probes/udp_probe.h"
#include "probes/udp_trace.h"
#include "platform/net/icmp.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "test_support.h"

#include <QThread>
#include <gtest/gtest.h>

namespace {

using namespace winsock;

// ::1 as sixteen bytes, all zero but the last; the quoted destination and the answer's sender are
// compared against it.
const packet::Ipv6Bytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The port no one listens on, as long as nothing on the machine holds it.
bool ProbePortIsFree()
{
    // Binding a UDP socket to ::1 at the probe port works only when nothing holds that port. The
    // socket is closed at once, so the port is closed again before any probe is sent to it.
    const SOCKET s = winsock::socket(kAfInet6, kSockDgram, kIpprotoUdp);
    const sockaddr_in6 address{kAfInet6, winsock::htons(kProbePort), 0, {kLoopback6}, 0};
    const bool bound = winsock::bind(s, &address, sizeof address) == 0;
    winsock::closesocket(s);
    return bound;
}

TEST(Ipv6Loopback, ListenerShowsTheQueuedErrorAsAnIcmp6MessageQuotingTheDatagram)
{
    // A port someone holds would take the datagram instead of provoking a port unreachable, so the
    // test skips rather than fails.
    if (!ProbePortIsFree()) GTEST_SKIP() << "something on this machine holds UDP port " << kProbePort;
    ProbeSocketPair pair;
    // The pair is opened with TTL 64 in the IPv6 family. When opening fails, LastProbeFailure
    // gives the reason.
    ASSERT_TRUE(OpenProbeSocketPair(pair, 64, kAfInet6)) << LastProbeFailure().toStdString();
    const sockaddr_in6 destination = *ProbeDestination6("::1");
    // One byte to the closed probe port of ::1 is enough to provoke the port unreachable the
    // listener should hand out.
    ASSERT_EQ(winsock::sendto(pair.sender, "x", 1, 0, &destination, sizeof destination), 1);
    sockaddr_in6 local{};
    int localLength = sizeof local;
    // getsockname reads back the source port the kernel gave the sender, which the quoted datagram
    // must carry.
    ASSERT_EQ(winsock::getsockname(pair.sender, &local, &localLength), 0);

    char buffer[256];
    sockaddr_in6 from{};
    int fromLength = sizeof from;
    const int received = winsock::recvfrom(pair.listener, buffer, sizeof buffer, 0, &from, &fromLength);
    ASSERT_GT(received, 0);
    // The received bytes are parsed directly as an ICMPv6 message, with no IP header in front of
    // it.
    const auto message = packet::ParseIcmp6Message(packet::Bytes(reinterpret_cast<uint8_t*>(buffer), size_t(received)));
    ASSERT_TRUE(message && message->quoted);
    EXPECT_EQ(message->header.type, packet::kIcmp6DestinationUnreachable);
    EXPECT_EQ(message->header.code, 4);  // port unreachable
    EXPECT_EQ(message->quoted->protocol, packet::kProtocolUdp);
    EXPECT_EQ(message->quoted->destination, kLoopback6);
    EXPECT_EQ(message->quoted->destinationPort, kProbePort);
    // sin6_port is in network order. htons does the same swap as ntohs, so this gives host order
    // to compare with the quoted port.
    EXPECT_EQ(message->quoted->sourcePort, winsock::htons(local.sin6_port));
    EXPECT_EQ(from.sin6_addr.Byte, kLoopback6);
    CloseProbeSocketPair(pair);
}

// Another probe's answer waits on the listener: a probe to a port that stays
// silent must not take it, and then takes its own.
TEST(Ipv6Loopback, AProbeTakesOnlyTheAnswerToItsOwnDatagram)
{
    if (!ProbePortIsFree()) GTEST_SKIP() << "something on this machine holds UDP port " << kProbePort;
    ProbeSocketPair other, pair;
    ASSERT_TRUE(OpenProbeSocketPair(other, 64, kAfInet6));
    // This is the probe destination on ::1, whose port the skip check just found closed.
    const sockaddr_in6 closed = *ProbeDestination6("::1");
    ASSERT_EQ(winsock::sendto(other.sender, "x", 1, 0, &closed, sizeof closed), 1);
    QThread::msleep(50);  // its answer is queued by now

    const SOCKET silent = winsock::socket(kAfInet6, kSockDgram, kIpprotoUdp);  // takes datagrams, never answers
    // Port 0 lets bind pick a free port. getsockname then writes the chosen port back, so
    // silentPort becomes the destination.
    sockaddr_in6 silentPort{kAfInet6, 0, 0, {kLoopback6}, 0};
    int length = sizeof silentPort;
    ASSERT_EQ(winsock::bind(silent, &silentPort, sizeof silentPort), 0);
    ASSERT_EQ(winsock::getsockname(silent, &silentPort, &length), 0);

    ASSERT_TRUE(OpenProbeSocketPair(pair, 64, kAfInet6));
    sockaddr_in6 source{};
    // The other pair's queued answer quotes a different source port, so this probe must pass it
    // over and wait out its whole time, about 0.3 s.
    const ProbeOutcome unanswered = SendProbe(pair, silentPort, "87654321", source);
    EXPECT_FALSE(unanswered.answered);
    EXPECT_NEAR(unanswered.elapsedSeconds, 0.3, 0.05);
    // A family of 0 shows the source record was never written.
    EXPECT_EQ(source.sin6_family, 0) << "the source record took another probe's answer";

    // The same pair now sends to the closed port, and its own port unreachable must come within 50
    // ms.
    const ProbeOutcome answered = SendProbe(pair, closed, "87654321", source);
    EXPECT_TRUE(answered.answered);
    EXPECT_LT(answered.elapsedSeconds, 0.05);
    EXPECT_EQ(source.sin6_addr.Byte, kLoopback6);

    CloseProbeSocketPair(pair);
    CloseProbeSocketPair(other);
    winsock::closesocket(silent);
}

// MessageBoxRecorder collects any message box raised during ping and trace, and none are expected.
TEST(Ipv6Loopback, UdpAndIcmpPingAndTraceReachTheTarget)
{
    if (!ProbePortIsFree()) GTEST_SKIP() << "something on this machine holds UDP port " << kProbePort;
    MessageBoxRecorder boxes;
    ProbeFlags flags;
    // The test expects a non-negative time under 300.
    const float time = PingUDP("::1", flags);
    EXPECT_GE(time, 0.0f);
    EXPECT_LT(time, 300.0f);

    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};
    // "0:0::1" is another spelling of ::1. The hop row still reads "::1".
    Trace("0:0::1", list, flags);
    // Columns 0 and 1 of each row: the single hop, then Done with a blank second column.
    EXPECT_EQ(RowTexts(tree, {0, 1}), (std::vector<QStringList>{{"1", "::1"}, {"Done", " "}}));

    IcmpEchoReply reply;
    const int32_t status = SendIcmpEcho("::1", "ECHO_PING", reply);
    // A status of 0 together with a recorded open failure means no ICMPv6 socket could be opened
    // here, so the test skips.
    if (status == 0 && !icmp::LastOpenFailure().isEmpty()) GTEST_SKIP() << "no ICMPv6 socket here: " << icmp::LastOpenFailure().toStdString();
    EXPECT_EQ(status, int32_t(icmp::IP_SUCCESS));
    EXPECT_EQ(reply.Status(), icmp::IP_SUCCESS);
    EXPECT_LT(reply.RoundTripTime(), 500);

    // The tree is emptied so the ICMP trace's rows are checked alone. The list still writes into
    // the same tree.
    tree.clear();
    TraceIcmp("::1", list, flags);
    EXPECT_EQ(RowTexts(tree, {0, 1}), (std::vector<QStringList>{{"1", "::1"}, {"Done", " "}}));
    EXPECT_TRUE(boxes.messages.empty());
}

}  // namespace
