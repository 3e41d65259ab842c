// Probes that cannot be sent, echo replies from an address that was not
// asked, and IPv4-mapped targets, on the bed.

#include "../gui/window_fixture.h"
#include "bed_support.h"

#include "platform/net/ipv6_text.h"
#include "platform/net/packet.h"
#include "platform/net/packet6.h"
#include "tracing/icmp_network.h"
#include "tracing/ping_once.h"
#include "window/ping_monitor.h"

#include <QRegularExpression>
#include <QTimer>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace {


// The window on the bed, with no route from the client to noroute.bed.test
// (the root run switches it, the ordinary user's rerun finds it so).
class WindowProbesOnBed : public WindowFixture {
protected:
    // Held from SetUp until the fixture is destroyed, which comes after TearDown, so the no-route
    // switch still holds while TearDown reruns this test as the ordinary user, and is undone only
    // after that rerun.
    std::optional<ScopedBedSwitch> noRoute;

    void SetUp() override
    {
        REQUIRE_BED();
        // Only the root run switches the bed; the uid 65534 rerun cannot and relies on the switch
        // the root run still holds.
        if (!RunningAsOrdinaryUser()) {
            noRoute.emplace(QStringList{"no-route", "on"}, QStringList{"no-route", "off"});
            ASSERT_TRUE(noRoute->applied());
        }
        // The route is taken away before the window is opened, so the window starts on the changed
        // bed.
        WindowFixture::SetUp();
        Open();
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    // Index 0 is UDP and index 1 is ICMP, as the trace names in the tests show.
    void Choose(int protocol, const QString& target)
    {
        window->opProtocol[size_t(protocol)]->click();
        window->txtDomain->setText(target);
    }
    QString Cell(int row, int column) const { return window->lvTrace->topLevelItem(row)->text(column); }
    QString Status() { return window->statusPanel("pStatus").text(); }
};

// A send that fails at once (no route) is a failed probe with its reason,
// never a loss, in both protocols and both families.
TEST_F(WindowProbesOnBed, ProbesWithoutARouteAreFailedProbesWithTheirReason)
{
    const QString noRouteName = qEnvironmentVariable("HOPSCAN_BED_NO_ROUTE_NAME");
    const QString addresses[] = {qEnvironmentVariable("HOPSCAN_BED_NO_ROUTE"),
                                 qEnvironmentVariable("HOPSCAN_BED_NO_ROUTE6")};
    // IPv4 is typed as a name and IPv6 as an address, yet column 1 must show the address in both
    // cases.
    const QString typed[] = {noRouteName, addresses[1]};
    for (int family : {0, 1}) {
        for (int protocol : {0, 1}) {
            SCOPED_TRACE(std::string(family ? "IPv6 " : "IPv4 ") + (protocol ? "ICMP" : "UDP"));
            Choose(protocol, typed[family]);
            // The continuous ping started by cmdMPing runs until Escape is pressed, here after 2.2
            // s; without this timer the click below would not return.
            QTimer::singleShot(2200, window.get(), [this] {
                QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
            });
            window->cmdMPing->click();
            ASSERT_GE(Rows(), 3);
            // Every row but the last is a probe row; at least two of them must exist, as
            // ASSERT_GE(Rows(), 3) requires.
            for (int i = 0; i + 1 < Rows(); ++i) {
                EXPECT_EQ(Cell(i, 1), addresses[family]);
                EXPECT_EQ(Cell(i, 3), "(probe failed)") << i;
            }
            const PingStatistics& statistics = window->pingMonitor->series().statistics();
            // Each probe row counts as failed and none as sent, so a send that could not leave is
            // never counted as a lost answer.
            EXPECT_EQ(statistics.failed(), Rows() - 1);
            EXPECT_EQ(statistics.sent(), 0);
            EXPECT_TRUE(Status().contains("No route to host")) << Status().toStdString();

            // A trace that cannot send ends with an ERROR! row instead of Done.
            window->cmdTrace->click();
            ASSERT_GE(Rows(), 2);
            for (int i = 0; i + 1 < Rows(); ++i) EXPECT_EQ(Cell(i, 3), "(probe failed)") << i;
            EXPECT_EQ(Cell(Rows() - 1, 0), "ERROR!");
            EXPECT_TRUE(Status().contains("No route to host")) << Status().toStdString();
        }
    }
}

// Where only the helper hopscan-probe sends echoes (an ordinary user, ping
// range closed), an echo it could not send is a failed probe too, and the
// status bar says so.
TEST(HelperWithoutARouteOnBed, StartsTheOrdinaryUsersRunThroughTheHelper)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "starts the uid 65534 run";
    // Both switches stay applied for the whole child run and are restored when this test returns.
    ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ScopedBedSwitch noRoute({"no-route", "on"}, {"no-route", "off"});
    ASSERT_TRUE(closed.applied() && noRoute.applied());
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("WindowThroughHelper.*", log, QStringLiteral(HOPSCAN_PROBE_HELPER)), 0)
        << log.toStdString();
    // The exact count fails if the child skipped or ran no test, because a skipped test is not
    // counted as passed.
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
}

class WindowThroughHelper : public WindowFixture {
protected:
    void SetUp() override
    {
        // The root run skips here before anything else, so only the uid 65534 child started above
        // runs the body.
        if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from HelperWithoutARouteOnBed.*";
        REQUIRE_BED();
        WindowFixture::SetUp();
        Open();
    }
};

TEST_F(WindowThroughHelper, AnEchoTheHelperCannotSendIsAFailedProbe)
{
    for (const char* variable : {"HOPSCAN_BED_NO_ROUTE_NAME", "HOPSCAN_BED_NO_ROUTE6"}) {
        SCOPED_TRACE(variable);
        window->opProtocol[1]->click();
        window->txtDomain->setText(qEnvironmentVariable(variable));
        window->cmdPing->click();
        EXPECT_EQ(window->lblPing->text(), "(probe failed)");
        const QString status = window->statusPanel("pStatus").text();
        // The status names the helper, so its failure can be told apart from a failure of the
        // window's own socket.
        EXPECT_TRUE(status.contains("hopscan-probe")) << status.toStdString();
    }
}

// ::ffff:a.b.c.d stands for an IPv4 host: it is probed, and listed, as a.b.c.d.
TEST_F(WindowProbesOnBed, AnIpv4MappedTargetIsProbedAsItsIpv4Address)
{
    const Bed& bed = *TheBed();
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol ? "ICMP" : "UDP");
        Choose(protocol, "::ffff:" + bed.target);
        window->cmdPing->click();
        EXPECT_EQ(window->txtIP->text(), bed.targetName);
        EXPECT_TRUE(kTimeText.match(window->lblPing->text()).hasMatch()) << window->lblPing->text().toStdString();
        EXPECT_EQ(Status(), "Idle");

        window->cmdTrace->click();
        // Four hop rows plus Done; row 3 is hop 4, the target itself.
        ASSERT_EQ(Rows(), 5);
        EXPECT_EQ(Cell(3, 1), bed.target);
        EXPECT_EQ(Cell(4, 0), "Done");
    }
}

// Watches the client's link for our echo request to the target and makes
// r1 answer one just like it: another process sends r1 an echo request with
// the same id, sequence and data, so r1's echo reply, right in all but its
// source, reaches our socket while the target stays silent.
class ForgedReplyFromR1 {
public:
    // SOCK_DGRAM on AF_PACKET gives frames with the link header removed, so Forge4 and Forge6
    // parse from the IP header on. The thread starts only when both sockets opened, and ready()
    // reports whether it did.
    ForgedReplyFromR1(const Bed& bed, bool ipv6) : bed_(bed), ipv6_(ipv6)
    {
        watcher_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        sender_ = ipv6 ? socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6) : socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (watcher_ >= 0 && sender_ >= 0) thread_ = std::thread([this] { Watch(); });
    }
    ~ForgedReplyFromR1()
    {
        // Watch checks stop_ after each poll of at most 50 ms, so the join waits no longer than
        // that.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {watcher_, sender_})
            if (fd >= 0) close(fd);
    }
    bool ready() const { return thread_.joinable(); }
    bool forged() const { return forged_; }

private:
    const Bed& bed_;
    bool ipv6_;
    int watcher_ = -1;
    int sender_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> forged_{false};
    std::thread thread_;

    void Watch()
    {
        // The loop ends after the first request it forwards, so each forger makes r1 answer only
        // once.
        while (!stop_ && !forged_) {
            pollfd p{watcher_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            uint8_t frame[2048];
            const ssize_t size = recv(watcher_, frame, sizeof frame, 0);
            if (size > 0) forged_ = ipv6_ ? Forge6({frame, size_t(size)}) : Forge4({frame, size_t(size)});
        }
    }

    bool Forge4(packet::Bytes bytes)
    {
        const auto echo = packet::ParseIcmpPacket(bytes);
        // Only an echo request addressed to the target qualifies; the copy this forger sends goes
        // to r1, so it is not matched again.
        if (!echo || echo->icmp.header.type != packet::kIcmpEchoRequest ||
            echo->ip.destination != inet_addr(bed_.target.toLatin1().constData()))
            return false;
        const packet::IcmpHeader& header = echo->icmp.header;
        // Same id, sequence and body as the watched request, so r1's reply differs from a real
        // answer only in its source.
        const auto request = packet::BuildEchoRequest(header.id, header.sequence, echo->icmp.body);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr(bed_.hops[0].toLatin1().constData());
        return sendto(sender_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }

    bool Forge6(packet::Bytes bytes)
    {
        const auto ip = packet::ParseIpv6Header(bytes);
        const auto target = platform::ParseIpv6Text(bed_.target6.toStdString());
        if (!ip || !target || ip->nextHeader != IPPROTO_ICMPV6 || ip->destination != target->bytes) return false;
        // The ICMPv6 message is read from right after the fixed IPv6 header.
        const auto echo = packet::ParseIcmp6Message(bytes.subspan(packet::kIpv6HeaderLength));
        if (!echo || echo->header.type != packet::kIcmp6EchoRequest) return false;
        const auto request = packet::BuildEcho6Request(echo->header.id, echo->header.sequence, echo->body);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        inet_pton(AF_INET6, bed_.hops6[0].toLatin1().constData(), &to.sin6_addr);
        return sendto(sender_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }
};

// Through a ping socket (range open) and a raw socket (closed, root).
class ForgedReplyOnBed : public ::testing::TestWithParam<const char*> {
protected:
    std::optional<ScopedBedSwitch> range;
    std::optional<ScopedBedSwitch> silentTarget;

    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) GTEST_SKIP() << "watching the link and forging requests needs root";
        // The parameter closes or opens the ping range; either way the range is restored as open.
        range.emplace(QStringList{"ping-range", GetParam()}, QStringList{"ping-range", "open"});
        silentTarget.emplace(QStringList{"target-echo", "off"}, QStringList{"target-echo", "on"});
        ASSERT_TRUE(range->applied() && silentTarget->applied());
    }
};

INSTANTIATE_TEST_SUITE_P(Sockets, ForgedReplyOnBed, ::testing::Values("open", "closed"),
                         [](const auto& info) { return std::string(info.param) == "open" ? "Ping" : "Raw"; });

TEST_P(ForgedReplyOnBed, AnEchoReplyFromAnotherAddressIsNoAnswer)
{
    const Bed& bed = *TheBed();
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        // Built before the network is opened, so the watcher thread is already reading the link
        // when the echo goes out.
        ForgedReplyFromR1 forger(bed, ipv6);
        ASSERT_TRUE(forger.ready());
        std::string failure;
        const auto network = tracing::OpenIcmpNetwork(QString(ipv6 ? bed.target6 : bed.target).toStdString(), failure);
        ASSERT_TRUE(network) << failure;
        const std::atomic<bool> abort{false};
        // With the target's echo switched off, only r1's reply can come back within the 500 ms;
        // answered must stay false because that reply's source is not the target.
        const tracing::PingResult echoed = tracing::PingOnce(*network, tracing::kEchoPingTtl, 500, abort);
        EXPECT_FALSE(echoed.answered) << echoed.address.toStdString();
        // Shows that r1's reply was really provoked, so the check above does not pass merely
        // because nothing arrived.
        EXPECT_TRUE(forger.forged()) << "r1 was not made to answer";
    }
}

}  // namespace
