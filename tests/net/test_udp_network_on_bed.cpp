// The UDP probe network on the bed, under the trace engine: whole traces in
// both families with the delay line's times, a silent router, probes that
// cannot be sent, one flow per trace (one source port to port 33434, one of
// two equal-cost branches), and quotes too short to name their probe. Each
// test but the last runs again as uid 65534 while the root run holds the
// bed's switches.

#include "bed_support.h"

#include "platform/net/packet.h"
#include "platform/net/packet6.h"
#include "tracing/trace_engine.h"
#include "tracing/udp_network.h"
#include "tracing/udp_probe_identity.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

using namespace tracing;

class RecordingSink final : public TraceSink {
public:
    std::vector<HopResult> rows;
    QString closing;
    QString failure;

    void HopSettled(const HopResult& hop) override { rows.push_back(hop); }
    void TraceEnded(const QString& closingMessage, const QString& why) override
    {
        closing = closingMessage;
        failure = why;
    }
};

// The network under test, keeping every answer it hands out with its probe's TTL.
class RecordingNetwork final : public ProbeNetwork {
public:
    struct Answered {
        int ttl;
        QString from;
        double ms;
    };
    std::vector<Answered> answered;
    int sent = 0;

    explicit RecordingNetwork(ProbeNetwork& network) : network_(network) {}

    Sent Send(int ttl) override
    {
        const Sent result = network_.Send(ttl);
        if (result.probe >= 0) ttlOf_[result.probe] = ttl;
        sent += result.probe >= 0;
        return result;
    }
    std::vector<Answer> Wait(int timeoutMs) override
    {
        const std::vector<Answer> answers = network_.Wait(timeoutMs);
        for (const Answer& answer : answers)
            if (ttlOf_.count(answer.probe)) answered.push_back({ttlOf_[answer.probe], QString::fromStdString(answer.from), answer.roundTripMs});
        return answers;
    }
    void Forget(int probe) override { network_.Forget(probe); }
    double NowMs() const override { return network_.NowMs(); }

    std::vector<double> TimesAt(int ttl) const
    {
        std::vector<double> times;
        for (const Answered& answer : answered)
            if (answer.ttl == ttl) times.push_back(answer.ms);
        return times;
    }

private:
    ProbeNetwork& network_;
    std::map<int, int> ttlOf_;
};

struct TraceRecord {
    RecordingSink sink;
    std::vector<RecordingNetwork::Answered> answered;
    std::map<int, std::vector<double>> timesByTtl;
    int sent = 0;
    double seconds = 0;
};

TraceRecord TraceTo(const QString& target)
{
    TraceRecord record;
    std::string failure;
    const std::unique_ptr<ProbeNetwork> network = OpenUdpNetwork(target.toStdString(), failure);
    if (!network) {
        ADD_FAILURE() << "no network to " << target.toStdString() << ": " << failure;
        return record;
    }
    RecordingNetwork recording(*network);
    TraceOptions options;
    options.protocol = Protocol::Udp;
    options.target = target;
    const std::atomic<bool> abort{false};
    QElapsedTimer clock;
    clock.start();
    RunTrace(recording, options, record.sink, abort);
    record.seconds = double(clock.nsecsElapsed()) / 1e9;
    record.answered = recording.answered;
    for (int ttl = 1; ttl <= 4; ++ttl) record.timesByTtl[ttl] = recording.TimesAt(ttl);
    record.sent = recording.sent;
    return record;
}

// Outgoing UDP datagrams to port `port` of the target as a packet socket sees
// them leave (root only): their source ports, in order.
class OutgoingDatagrams {
public:
    explicit OutgoingDatagrams(const Family& family) : family_(family)
    {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        const int buffer = 4 << 20;  // a whole trace's packets, read after it
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        const QByteArray target = TargetOf(family).toLatin1();
        inet_pton(family.ipv6 ? AF_INET6 : AF_INET, target.constData(), target_.data());
    }
    ~OutgoingDatagrams()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool open() const { return fd_ >= 0; }

    // Destination ports and source ports of what left until now, waiting up
    // to waitMs for the first.
    std::vector<std::pair<uint16_t, uint16_t>> Read(int waitMs)
    {
        std::vector<std::pair<uint16_t, uint16_t>> ports;
        pollfd p{fd_, POLLIN, 0};
        for (int timeout = waitMs; poll(&p, 1, timeout) == 1; timeout = 0) {
            uint8_t frame[2048];
            sockaddr_ll link{};
            socklen_t linkLength = sizeof link;
            const ssize_t size = recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&link), &linkLength);
            if (size <= 0 || link.sll_pkttype != PACKET_OUTGOING) continue;
            if (const auto datagram = UdpToTarget({frame, size_t(size)})) ports.push_back(*datagram);
        }
        return ports;
    }

private:
    const Family family_;
    int fd_ = -1;
    std::array<uint8_t, 16> target_{};

    std::optional<std::pair<uint16_t, uint16_t>> UdpToTarget(packet::Bytes bytes) const
    {
        size_t udpAt = 0;
        if (family_.ipv6) {
            constexpr size_t kIpv6HeaderLength = 40;
            if (bytes.size() < kIpv6HeaderLength + 8 || bytes[0] >> 4 != 6 || bytes[6] != packet::kProtocolUdp ||
                !std::equal(bytes.begin() + 24, bytes.begin() + 40, target_.begin()))
                return std::nullopt;
            udpAt = kIpv6HeaderLength;
        } else {
            const std::optional<packet::Ipv4Header> ip = packet::ParseIpv4Header(bytes);
            uint32_t target;
            std::memcpy(&target, target_.data(), 4);
            if (!ip || ip->protocol != packet::kProtocolUdp || ip->destination != target ||
                bytes.size() < ip->headerLength + 8)
                return std::nullopt;
            udpAt = ip->headerLength;
        }
        const auto word = [&](size_t at) { return uint16_t(bytes[udpAt + at] << 8 | bytes[udpAt + at + 1]); };
        return std::pair{word(2), word(0)};
    }
};

using UdpNetworkOnBed = SwitchingBedTest;

// Every hop answers, in order, then "Done"; hops behind the delayed router
// take at least its delay (the smallest of the hop's three probes).
TEST_F(UdpNetworkOnBed, TraceReachesTheTargetWithTheDelayLinesTimes)
{
    constexpr double kDelayMs = 30;
    Switch({"delay", "r2", "30"}, {"delay", "r2", "0"});
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const TraceRecord trace = TraceTo(TargetOf(family));
        ASSERT_EQ(trace.sink.rows.size(), 4u);
        for (int hop = 1; hop <= 4; ++hop) {
            const HopResult& row = trace.sink.rows[size_t(hop - 1)];
            EXPECT_EQ(row.hop, hop);
            EXPECT_TRUE(row.answered) << hop;
            EXPECT_EQ(row.address, HopOf(family, hop));
            const std::vector<double>& times = trace.timesByTtl.at(hop);
            ASSERT_FALSE(times.empty()) << hop;
            if (hop == 1)
                EXPECT_LT(Minimum(times), kDelayMs / 2);
            else
                EXPECT_GE(Minimum(times), kDelayMs) << hop;
            EXPECT_LT(Minimum(times), kDelayMs + 25) << hop;
        }
        EXPECT_EQ(trace.sink.closing, "Done");
        EXPECT_TRUE(trace.sink.failure.isEmpty()) << trace.sink.failure.toStdString();
    }
}

TEST_F(UdpNetworkOnBed, SilentRouterGivesASilentRowThenDoneQuickly)
{
    Switch({"silent", "r2", "on"}, {"silent", "r2", "off"});
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const TraceRecord trace = TraceTo(TargetOf(family));
        ASSERT_EQ(trace.sink.rows.size(), 4u);
        EXPECT_TRUE(trace.sink.rows[0].answered);
        EXPECT_FALSE(trace.sink.rows[1].answered);
        EXPECT_TRUE(trace.sink.rows[1].address.isEmpty());
        EXPECT_TRUE(trace.sink.rows[2].answered);
        EXPECT_EQ(trace.sink.rows[3].address, TargetOf(family));
        EXPECT_EQ(trace.sink.closing, "Done");
        EXPECT_LT(trace.seconds, 2.0);
    }
}

TEST_F(UdpNetworkOnBed, AProbeThatCannotBeSentIsAFailedSendWithItsReason)
{
    Switch({"no-route", "on"}, {"no-route", "off"});
    for (const char* address : {"HOPSCAN_BED_NO_ROUTE", "HOPSCAN_BED_NO_ROUTE6"}) {
        SCOPED_TRACE(address);
        std::string failure;
        const std::unique_ptr<ProbeNetwork> network = OpenUdpNetwork(QString(qEnvironmentVariable(address)).toStdString(), failure);
        ASSERT_TRUE(network) << failure;
        const Sent sent = network->Send(1);
        EXPECT_EQ(sent.probe, -1);
        EXPECT_EQ(sent.failure, tracing::SendFailureText(EHOSTUNREACH));
    }
}

// As root a packet socket watches the probes leave; the ordinary user's run
// traces alike, without the watch.
TEST_F(UdpNetworkOnBed, EveryProbeOfATraceLeavesFromOneSourcePortToPort33434)
{
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        OutgoingDatagrams watch(family);
        ASSERT_TRUE(watch.open() || RunningAsOrdinaryUser());
        const TraceRecord trace = TraceTo(TargetOf(family));
        EXPECT_EQ(trace.sink.closing, "Done");
        if (!watch.open()) continue;
        std::set<uint16_t> sourcePorts, destinationPorts;
        const auto ports = watch.Read(0);
        for (const auto& [destination, source] : ports) {
            destinationPorts.insert(destination);
            sourcePorts.insert(source);
        }
        EXPECT_EQ(int(ports.size()), trace.sent);
        EXPECT_EQ(destinationPorts, std::set<uint16_t>{kUdpProbePort});
        EXPECT_EQ(sourcePorts.size(), 1u);
    }
}

// Per-flow balancing at r1 (addresses and ports): each trace keeps to one of
// the two branches at hops 2 and 3, by the addresses that answer there and by
// their round trips (the delayed branch adds its delay line's time).
TEST_F(UdpNetworkOnBed, EveryProbeOfOneTraceTakesOneBranch)
{
    Switch({"branches", "on"}, {"branches", "off"});
    constexpr int kTraces = 4;
    for (const Family& family : kFamilies) {
        for (int run = 0; run < kTraces; ++run) {
            SCOPED_TRACE(QStringLiteral("%1 trace %2").arg(family.name).arg(run).toStdString());
            const TraceRecord trace = TraceTo(TargetOf(family));
            EXPECT_EQ(trace.sink.closing, "Done");
            std::set<Branch> taken;
            for (const RecordingNetwork::Answered& answer : trace.answered) {
                if (answer.ttl < 2 || answer.ttl > 3) continue;
                taken.insert(BranchOf(answer.from));
                taken.insert(BranchOfRoundTrip(answer.ms));
            }
            EXPECT_EQ(taken.size(), 1u);
            EXPECT_FALSE(taken.count(Branch::Unknown));
        }
    }
}

// A router that quotes no more than the UDP header, made by a raw socket that
// sends the client itself such a time-exceeded (root only: no rerun).
class ShortQuotesOnBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) GTEST_SKIP() << "forging needs a raw socket";
    }

    // Sends the client a time-exceeded quoting the headers of a probe from
    // `sourcePort`, and nothing of its payload; true when it left.
    static bool ForgeShortQuote(const Family& family, uint16_t sourcePort)
    {
        const QByteArray client = family.ipv6 ? QByteArray(kClient6) : qgetenv("HOPSCAN_BED_CLIENT");
        const QByteArray target = TargetOf(family).toLatin1();
        const int fd = family.ipv6 ? socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6) : socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (fd < 0) return false;
        ssize_t sent = -1;
        if (family.ipv6) {
            packet::QuotedDatagram6 quoted;
            inet_pton(AF_INET6, client.constData(), quoted.source.data());
            inet_pton(AF_INET6, target.constData(), quoted.destination.data());
            quoted.protocol = packet::kProtocolUdp;
            quoted.sourcePort = sourcePort;
            quoted.destinationPort = kUdpProbePort;
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            inet_pton(AF_INET6, client.constData(), &to.sin6_addr);
            const auto message = packet::BuildIcmp6Error(packet::kIcmp6TimeExceeded, 0, quoted.source, quoted.source, quoted);
            sent = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            packet::QuotedDatagram quoted;
            inet_pton(AF_INET, client.constData(), &quoted.source);
            inet_pton(AF_INET, target.constData(), &quoted.destination);
            quoted.protocol = packet::kProtocolUdp;
            quoted.sourcePort = sourcePort;
            quoted.destinationPort = kUdpProbePort;
            sockaddr_in to{AF_INET, 0, {quoted.source}, {}};
            const auto message = packet::BuildIcmpError(packet::kIcmpTimeExceeded, 0, quoted);
            sent = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        close(fd);
        return sent > 0;
    }

    static std::vector<Answer> AnswersWithin(ProbeNetwork& network, int ms)
    {
        std::vector<Answer> answers;
        QElapsedTimer clock;
        clock.start();
        while (answers.empty() && clock.elapsed() < ms)
            for (const Answer& answer : network.Wait(20)) answers.push_back(answer);
        return answers;
    }

    // The client's side of the first link (bed.sh).
    static constexpr const char* kClient6 = "fd00:77:1::1";
};

// The first short quote names no probe (the engine then sends its waiting
// probes again); later probes leave from sockets of their own, whose short
// quotes name them, while the shared socket's short quotes name nobody.
TEST_F(ShortQuotesOnBed, AQuoteTooShortNamesNoProbeAndLaterProbesGetSocketsOfTheirOwn)
{
    ScopedBedSwitch silent({"silent", "r2", "on"}, {"silent", "r2", "off"});
    ASSERT_TRUE(silent.applied());
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const QString client = family.ipv6 ? QString(kClient6) : qEnvironmentVariable("HOPSCAN_BED_CLIENT");
        OutgoingDatagrams watch(family);
        ASSERT_TRUE(watch.open());
        std::string failure;
        const std::unique_ptr<ProbeNetwork> network = OpenUdpNetwork(QString(TargetOf(family)).toStdString(), failure);
        ASSERT_TRUE(network) << failure;

        ASSERT_GE(network->Send(2).probe, 0);  // r2 is silent: only the forged answer comes
        const auto shared = watch.Read(1000);
        ASSERT_EQ(shared.size(), 1u);
        ASSERT_TRUE(ForgeShortQuote(family, shared[0].second));
        std::vector<Answer> answers = AnswersWithin(*network, 1000);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].probe, -1);
        EXPECT_EQ(answers[0].kind, AnswerKind::TimeExceeded);
        EXPECT_EQ(QString::fromStdString(answers[0].from), client);

        const int own = network->Send(2).probe;
        ASSERT_GE(own, 0);
        const auto ownPorts = watch.Read(1000);
        ASSERT_EQ(ownPorts.size(), 1u);
        EXPECT_NE(ownPorts[0].second, shared[0].second);
        ASSERT_TRUE(ForgeShortQuote(family, ownPorts[0].second));
        answers = AnswersWithin(*network, 1000);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].probe, own);
        EXPECT_EQ(QString::fromStdString(answers[0].from), client);

        ASSERT_TRUE(ForgeShortQuote(family, shared[0].second));
        EXPECT_TRUE(AnswersWithin(*network, 200).empty());

        const int first = network->Send(1).probe;  // r1 quotes in full
        answers = AnswersWithin(*network, 1000);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].probe, first);
        EXPECT_EQ(QString::fromStdString(answers[0].from), HopOf(family, 1));
    }
}

}  // namespace
