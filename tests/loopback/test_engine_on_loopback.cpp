// Ping and trace over the real probe networks to 127.0.0.1 and ::1, as the
// window and the command line run them: the loopback answers at once, in one
// hop, in both protocols.

#include "tracing/icmp_network.h"
#include "tracing/ping_once.h"
#include "tracing/socket_network.h"
#include "tracing/trace_engine.h"
#include "tracing/udp_probe_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

using tracing::Protocol;

struct Case {
    const char* name;
    Protocol protocol;
    const char* address;
};
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const Case kCases[] = {
    {"UdpIpv4", Protocol::Udp, "127.0.0.1"},
    {"UdpIpv6", Protocol::Udp, "::1"},
    {"IcmpIpv4", Protocol::Icmp, "127.0.0.1"},
    {"IcmpIpv6", Protocol::Icmp, "::1"},
};

// True when nothing here holds the UDP probe port of this loopback address,
// which must stay closed for a probe to be answered.
bool ProbePortIsFree(const char* address)
{
    const bool ipv6 = QString::fromLatin1(address).contains(':');
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(tracing::kUdpProbePort);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(tracing::kUdpProbePort);
    inet_pton(AF_INET6, address, &v6.sin6_addr);
    inet_pton(AF_INET, address, &v4.sin_addr);
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const bool bound = ipv6 ? bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                            : bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
    close(fd);
    return bound;
}

// "hop address" per hop, then the closing message.
class RowTexts final : public tracing::TraceSink {
public:
    QStringList rows;
    void HopSettled(const tracing::HopResult& hop) override
    {
        rows << QStringLiteral("%1 %2").arg(hop.hop).arg(hop.answered ? hop.address : QStringLiteral("*"));
    }
    void TraceEnded(const QString& closingMessage, const QString&) override { rows << closingMessage; }
};

class EngineOnLoopback : public ::testing::TestWithParam<Case> {
protected:
    // A network to the case's address, or nothing and the test skipped with the reason.
    std::unique_ptr<tracing::ProbeNetwork> OpenOrSkip()
    {
        const Case& c = GetParam();
        if (c.protocol == Protocol::Udp && !ProbePortIsFree(c.address)) {
            skipWhy_ = "something here holds UDP port 33434";
            return nullptr;
        }
        QString failure;
        auto network = tracing::OpenProbeNetwork(c.protocol, c.address, failure);
        if (!network) skipWhy_ = "no way to send echoes here: " + failure.toStdString();
        const auto* icmp = dynamic_cast<const tracing::IcmpNetwork*>(network.get());
        if (icmp && icmp->path() == tracing::IcmpPath::Helper) {
            skipWhy_ = "no helper beside the tests; the helper's path is tested on the bed";
            return nullptr;
        }
        return network;
    }
    std::string skipWhy_;
};

INSTANTIATE_TEST_SUITE_P(BothProtocolsBothFamilies, EngineOnLoopback, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EngineOnLoopback, PingAndTraceReachTheLoopbackInOneHop)
{
    const Case& c = GetParam();
    const std::atomic<bool> abort{false};
    {
        const auto network = OpenOrSkip();
        if (!network) GTEST_SKIP() << skipWhy_;
        const double waitMs = c.protocol == Protocol::Udp ? tracing::kUdpPingWaitMs : tracing::kEchoPingWaitMs;
        const int ttl = c.protocol == Protocol::Udp ? tracing::kUdpPingTtl : tracing::kEchoPingTtl;
        const tracing::PingResult ping = tracing::PingOnce(*network, ttl, waitMs, abort);
        EXPECT_TRUE(ping.answered) << ping.failure.toStdString();
        EXPECT_EQ(ping.kind, tracing::AnswerKind::Reached);
        EXPECT_EQ(ping.address, c.address);
        EXPECT_LT(ping.roundTripMs, waitMs);
    }
    const auto network = OpenOrSkip();
    ASSERT_TRUE(network) << skipWhy_;
    RowTexts trace;
    tracing::RunTrace(*network, {c.protocol, c.address, 30, 16}, trace, abort);
    EXPECT_EQ(trace.rows, (QStringList{QStringLiteral("1 ") + c.address, "Done"}));
}

}  // namespace
