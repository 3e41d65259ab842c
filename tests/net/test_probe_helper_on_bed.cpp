// ICMP through hopscan-probe: an ordinary user with the ping group range
// closed traces, pings and multi-pings with the same rows as through a ping
// socket, and the helper refuses what it must never send.
#include "bed_support.h"

#include "platform/icmp.h"
#include "platform/icmp6.h"
#include "platform/ipv6_text.h"
#include "platform/probe_helper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using probe_protocol::Outcome;

TEST(ProbeHelperOnBed, OrdinaryUserWithThePingRangeClosedWorksThroughTheHelper)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "starts the uid 65534 run";
    ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ASSERT_TRUE(closed.applied());
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("WindowOnBed.*:HelperAsUser.*", log, QStringLiteral(HOPSCAN_PROBE_HELPER)), 0)
        << log.toStdString();
    EXPECT_TRUE(log.contains("[  PASSED  ]")) << log.toStdString();
    EXPECT_FALSE(log.contains("[  SKIPPED ]")) << log.toStdString();
}

class HelperAsUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from ProbeHelperOnBed.*";
        REQUIRE_BED();
        ASSERT_EQ(getuid(), 65534u);
    }

    static std::string Helper()
    {
        return probe_helper::FindHelper(QCoreApplication::applicationDirPath().toStdString());
    }
};

TEST_F(HelperAsUser, EchoesGoThroughTheHelperWhenNoSocketIsAllowed)
{
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = socket(AF_INET, type, IPPROTO_ICMP);
        EXPECT_LT(fd, 0) << "this user may open an ICMP socket of type " << type;
        if (fd >= 0) close(fd);
    }
    const icmp::HANDLE handle = icmp::IcmpCreateFile();
    ASSERT_NE(handle, 0u) << icmp::LastOpenFailure().toStdString();
    EXPECT_NE(probe_helper::Shared().pid(), 0);
    icmp::IcmpCloseHandle(handle);
}

TEST_F(HelperAsUser, RefusesBroadcastAndMalformedRequestsAndStaysUseful)
{
    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    struct Case {
        std::string line;
        uint32_t tag;
        const char* reason;
    };
    // 10.77.1.255 is the broadcast address of the client's own link.
    const Case refused[] = {
        {"echo 1 10.77.1.255 64 500 -\n", 1, "not-unicast"},
        {"echo 2 255.255.255.255 64 500 -\n", 2, "not-unicast"},
        {"echo 3 224.0.0.1 64 500 -\n", 3, "not-unicast"},
        {"echo 4 10.77.4.2 64\n", 4, "field-count"},
        {"echo 5 10.77.4.2 0 500 -\n", 5, "bad-ttl"},
        {"rm -rf /\n", 0, "unknown-request"},
        {std::string(5000, 'x') + "\n", 0, "too-long"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.line.substr(0, 40));
        const auto answer = helper.Ask(c.line, c.tag, 500);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->outcome, Outcome::Error);
        EXPECT_EQ(answer->reason, c.reason);
    }
    const auto reply = helper.Echo({0, inet_addr(qPrintable(TheBed()->target)), 64,
                                    500, {'E', 'C', 'H', 'O'}, {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, Outcome::Reply);
    EXPECT_EQ(reply->data, (std::vector<uint8_t>{'E', 'C', 'H', 'O'}));
    const auto exceeded = helper.Echo({0, inet_addr(qPrintable(TheBed()->target)), 2, 500, {}, {}});
    ASSERT_TRUE(exceeded);
    EXPECT_EQ(exceeded->outcome, Outcome::Exceeded);
    EXPECT_EQ(exceeded->from, inet_addr(qPrintable(TheBed()->hops[1])));
}

TEST_F(HelperAsUser, Icmp6EchoesGoThroughTheHelperToo)
{
    const int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    EXPECT_LT(fd, 0) << "this user may open a raw ICMPv6 socket";
    if (fd >= 0) close(fd);
    const icmp::HANDLE handle = icmp::Icmp6CreateFile();
    ASSERT_NE(handle, 0u) << icmp::LastOpenFailure().toStdString();
    const auto target = platform::ParseIpv6Text(TheBed()->target6.toStdString());
    ASSERT_TRUE(target);
    icmp::Icmp6EchoReply reply;
    EXPECT_EQ(icmp::Icmp6SendEcho2(handle, *target, "ECHO", 4, 0, reply, 500), 1u);
    EXPECT_EQ(reply.Status, icmp::IP_SUCCESS);
    EXPECT_EQ(platform::FormatIpv6(reply.Address), TheBed()->target6.toStdString());
    EXPECT_EQ(icmp::Icmp6SendEcho2(handle, *target, "ECHO", 4, 2, reply, 500), 1u);
    EXPECT_EQ(reply.Status, icmp::IP_TTL_EXPIRED_TRANSIT);
    EXPECT_EQ(platform::FormatIpv6(reply.Address), TheBed()->hops6[1].toStdString());
    icmp::Icmp6CloseHandle(handle);

    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    for (const char* multicast : {"ff020000000000000000000000000001", "00000000000000000000000000000000"}) {
        const auto answer = helper.Ask(std::string("echo6 7 ") + multicast + " 64 500 -\n", 7, 500);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->reason, "not-unicast") << multicast;
    }
}

// The client's own link-local address on its first link, and that link's index.
std::optional<platform::Ipv6Address> LinkLocalOfThisHost()
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::nullopt;
    std::optional<platform::Ipv6Address> found;
    for (const ifaddrs* a = all; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6) continue;
        const auto& address = *reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (!IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr)) continue;
        found.emplace();
        std::memcpy(found->bytes.data(), &address.sin6_addr, 16);
        found->scopeId = address.sin6_scope_id;
    }
    freeifaddrs(all);
    return found;
}

TEST_F(HelperAsUser, Icmp6RepliesCarryTheirHopLimitAndLinkLocalEchoesTheirInterface)
{
    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    const auto reply = helper.Echo({0, inet_addr(qPrintable(TheBed()->target)), 64, 500, {}, {}});
    const auto target6 = platform::ParseIpv6Text(TheBed()->target6.toStdString());
    ASSERT_TRUE(target6);
    const auto reply6 = helper.Echo({0, 0, 64, 500, {}, target6->bytes});
    ASSERT_TRUE(reply && reply6);
    ASSERT_EQ(reply->outcome, Outcome::Reply);
    ASSERT_EQ(reply6->outcome, Outcome::Reply);
    // The same hosts and routers on both paths: the same count left.
    EXPECT_EQ(reply6->ttlOrCode, reply->ttlOrCode);
    EXPECT_GT(reply6->ttlOrCode, 0);

    const auto linkLocal = LinkLocalOfThisHost();
    ASSERT_TRUE(linkLocal) << "no link-local address on the client";
    const auto zoned = helper.Echo({0, 0, 64, 500, {}, linkLocal->bytes, linkLocal->scopeId});
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->outcome, Outcome::Reply) << probe_protocol::FormatAnswer(*zoned);
    EXPECT_EQ(zoned->from6, linkLocal->bytes);
    const auto zoneless = helper.Echo({0, 0, 64, 500, {}, linkLocal->bytes});
    ASSERT_TRUE(zoneless);
    EXPECT_EQ(zoneless->reason, "link-local-needs-zone");
}

TEST_F(HelperAsUser, ExitsWhenItsInputCloses)
{
    pid_t pid = 0;
    {
        probe_helper::ProbeHelper helper(Helper());
        ASSERT_TRUE(helper.Ready()) << helper.Refusal();
        pid = helper.pid();
    }
    QElapsedTimer waited;
    waited.start();
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0 && waited.elapsed() < 5000) QThread::msleep(10);
    ASSERT_TRUE(WIFEXITED(status)) << "the helper still runs after its input closed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A helper whose program ended is gone or a zombie waiting for init.
bool ProcessEnded(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return true;
    const QByteArray stat = status.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

TEST_F(HelperAsUser, ExitsWhenTheProgramThatStartedItExits)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // The program: starts a helper of its own that it keeps to the end (as
        // the window keeps its shared one), says which, and ends without cleaning up.
        close(pipeFds[0]);
        auto* kept = new probe_helper::ProbeHelper(Helper());
        const pid_t helper = kept->Ready() ? kept->pid() : 0;
        (void)!write(pipeFds[1], &helper, sizeof helper);
        _exit(0);
    }
    close(pipeFds[1]);
    pid_t helper = 0;
    const bool told = read(pipeFds[0], &helper, sizeof helper) == sizeof helper;
    close(pipeFds[0]);
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(told);
    ASSERT_GT(helper, 0);
    QElapsedTimer waited;
    waited.start();
    while (!ProcessEnded(helper) && waited.elapsed() < 5000) QThread::msleep(10);
    EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived its program";
}

}  // namespace
