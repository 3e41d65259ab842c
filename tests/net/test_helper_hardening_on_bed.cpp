// hopscan-probe beside a user of its own uid who is not friendly: that user
// can neither take its raw socket nor attach to it, its fence kills a call it
// never makes, forged echo replies from other addresses are no answers, and
// other programs' ICMP traffic neither floods it nor crowds out its answers
// while it idles.
#include "bed_support.h"

#include "platform/packet.h"
#include "platform/packet6.h"
#include "platform/ipv6_text.h"
#include "platform/probe_helper.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <grp.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace {

using probe_protocol::EchoRequest;
using probe_protocol::Outcome;

#ifdef HOPSCAN_SANITIZE
constexpr bool kFenced = false;  // the sanitizers' runtime makes calls of its own
#else
constexpr bool kFenced = true;
#endif

constexpr auto kEveryoneRuns = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                               QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// `file` copied into `dir` for every user to run, holding cap_net_raw as the
// package gives it to the helper; empty when that failed.
QString CapableCopy(const QTemporaryDir& dir, const QString& file, const QString& name)
{
    const QString copy = dir.filePath(name);
    const bool made = QFile::setPermissions(dir.path(), kEveryoneRuns) && QFile::copy(file, copy) &&
                      QFile::setPermissions(copy, kEveryoneRuns) &&
                      QProcess::execute(QStringLiteral("setcap"), {QStringLiteral("cap_net_raw+ep"), copy}) == 0;
    return made ? copy : QString();
}

constexpr char kFenceCheckVariable[] = "HOPSCAN_FENCE_CHECK_COPY";

TEST(HelperHardeningOnBed, HoldsAgainstAnotherProcessOfItsUser)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "starts the uid 65534 run";
    const QTemporaryDir dir;
    const QString fenceCheck = CapableCopy(dir, QStringLiteral(HOPSCAN_FENCE_CHECK), QStringLiteral("fence_check"));
    ASSERT_FALSE(fenceCheck.isEmpty());
    qputenv(kFenceCheckVariable, fenceCheck.toLocal8Bit());
    QString log;
    EXPECT_EQ(RunSelfAsOrdinaryUser("HelperAgainstItsUser.*", log, QStringLiteral(HOPSCAN_PROBE_HELPER)), 0)
        << log.toStdString();
    qunsetenv(kFenceCheckVariable);
    EXPECT_TRUE(log.contains("[  PASSED  ] 3 tests.")) << log.toStdString();
    if (kFenced) {
        EXPECT_FALSE(log.contains("[  SKIPPED ]")) << log.toStdString();
    }
}

EchoRequest EchoTo(const QString& address, uint8_t ttl = 64, uint32_t timeoutMs = 1000)
{
    if (!address.contains(':')) return {0, inet_addr(qPrintable(address)), ttl, timeoutMs, {'H', 'I'}, {}};
    return {0, 0, ttl, timeoutMs, {'H', 'I'}, platform::ParseIpv6Text(address.toStdString())->bytes};
}

// Run as uid 65534 from HelperHardeningOnBed.*, with the helper installed as
// the package installs it.
class HelperAgainstItsUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from HelperHardeningOnBed.*";
        REQUIRE_BED();
        ASSERT_EQ(getuid(), 65534u);
    }

    static std::string Helper()
    {
        return probe_helper::FindHelper(QCoreApplication::applicationDirPath().toStdString());
    }

    static std::string FenceCheck() { return qEnvironmentVariable(kFenceCheckVariable).toStdString(); }
};

// What this process, of the helper's own user and without capabilities, got
// from the helper `pid`: its raw ICMP socket (its first descriptor after the
// pipes) or an attach. Nothing when both were refused with EPERM.
std::string WhatItsUserGets(pid_t pid)
{
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return "no pidfd";
    std::string got;
    const int taken = int(syscall(SYS_pidfd_getfd, pidfd, 3, 0));
    if (taken >= 0 || errno != EPERM) got += "its raw socket ";
    close(pidfd);
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 || errno != EPERM) got += "an attach";
    return got;
}

TEST_F(HelperAgainstItsUser, CannotTakeItsSocketNorAttachToIt)
{
    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    const pid_t pid = helper.pid();
    EXPECT_EQ(WhatItsUserGets(pid), "");

    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    if (kFenced) {
        EXPECT_TRUE(text.contains("\nSeccomp:\t2\n")) << text.toStdString();
    }

    const auto answer = helper.Echo(EchoTo(TheBed()->target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, Outcome::Reply);
}

// How the fence check ended when it made `call`.
int SignalOfCall(const std::string& program, const char* call)
{
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), call, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

TEST_F(HelperAgainstItsUser, TheFenceKillsANewSocketAFileAndHeaderInclusion)
{
    if (!kFenced) GTEST_SKIP() << "sanitizer builds leave the fence out";
    ASSERT_FALSE(FenceCheck().empty());
    for (const char* call : {"socket", "openat", "hdrincl"}) EXPECT_EQ(SignalOfCall(FenceCheck(), call), SIGSYS) << call;
    EXPECT_EQ(SignalOfCall(FenceCheck(), "none"), -3) << "the fence alone must not kill it";
}

TEST_F(HelperAgainstItsUser, TheFencedLoopServesEchoesItsRateLimitAndBadLines)
{
    if (!kFenced) GTEST_SKIP() << "sanitizer builds leave the fence out";
    probe_helper::ProbeHelper fenced(FenceCheck());
    ASSERT_TRUE(fenced.Ready()) << fenced.Refusal();
    const auto reply = fenced.Echo(EchoTo(TheBed()->target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, Outcome::Reply);
    const auto reply6 = fenced.Echo(EchoTo(TheBed()->target6));
    ASSERT_TRUE(reply6);
    EXPECT_EQ(reply6->outcome, Outcome::Reply);
    const auto refused = fenced.Ask("echo 5 10.77.4.2\n", 5, 500);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "field-count");
    // Beyond the burst of ten the rate limit sleeps before each echo.
    for (int i = 0; i < 15; ++i) {
        const auto answer = fenced.Echo(EchoTo(TheBed()->hops[0]));
        ASSERT_TRUE(answer) << "echo " << i;
        EXPECT_EQ(answer->outcome, Outcome::Reply) << "echo " << i;
    }
    EXPECT_NE(fenced.pid(), 0);
}

// The helper installed for uid 65534 with its capability, started as that
// user from this root test, which forges and floods beside it.
class HelperBesideOthers : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) GTEST_SKIP() << "forging and flooding need root; the helper runs as uid 65534";
        const QString helper = CapableCopy(dir_, QStringLiteral(HOPSCAN_PROBE_HELPER), QStringLiteral("hopscan-probe"));
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        ASSERT_FALSE(helper.isEmpty() || setpriv.isEmpty());
        QFile launcher(dir_.filePath(QStringLiteral("as-user")));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        launcher.write(QStringLiteral("#!/bin/sh\nexec %1 --reuid=65534 --regid=65534 --clear-groups %2\n")
                           .arg(setpriv, helper)
                           .toLocal8Bit());
        launcher.close();
        ASSERT_TRUE(launcher.setPermissions(kEveryoneRuns));
        helper_.emplace(launcher.fileName().toStdString());
        ASSERT_TRUE(helper_->Ready()) << helper_->Refusal();
    }

    QTemporaryDir dir_;
    std::optional<probe_helper::ProbeHelper> helper_;
};

// The helper, started straight from setpriv, where the kernel leaves a
// program that gained a capability at exec dumpable.
TEST_F(HelperBesideOthers, AnotherProcessOfItsUserCannotTakeItsSocketNorAttachToIt)
{
    const pid_t pid = helper_->pid();
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const bool user = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                          setresuid(65534, 65534, 65534) == 0;
        _exit(!user ? 2 : WhatItsUserGets(pid).empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 65534 took its socket or attached to it";
    const auto answer = helper_->Echo(EchoTo(TheBed()->target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, Outcome::Reply);
}

struct SentEcho {
    uint16_t id = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> data;
};

// The next echo request this namespace sends to `destination`, as a packet
// socket sees it leave.
std::optional<SentEcho> CaptureEchoTo(int capture, const QString& destination)
{
    const auto v6 = platform::ParseIpv6Text(destination.toStdString());
    for (int i = 0; i < 1000; ++i) {
        uint8_t buffer[2048];
        const ssize_t size = recv(capture, buffer, sizeof buffer, 0);
        if (size <= 0) return std::nullopt;
        const packet::Bytes bytes(buffer, size_t(size));
        if (!v6) {
            const auto sent = packet::ParseIcmpPacket(bytes);
            if (sent && sent->ip.destination == inet_addr(qPrintable(destination)) &&
                sent->icmp.header.type == packet::kIcmpEchoRequest)
                return SentEcho{sent->icmp.header.id, sent->icmp.header.sequence,
                                {sent->icmp.body.begin(), sent->icmp.body.end()}};
            continue;
        }
        const auto ip = packet::ParseIpv6Header(bytes);
        if (!ip || ip->destination != v6->bytes || ip->nextHeader != packet::kProtocolIcmpv6) continue;
        const auto sent = packet::ParseIcmp6Message(bytes.subspan(packet::kIpv6HeaderLength));
        if (sent && sent->header.type == packet::kIcmp6EchoRequest)
            return SentEcho{sent->header.id, sent->header.sequence, {sent->body.begin(), sent->body.end()}};
    }
    return std::nullopt;
}

// An echo request carrying another's id, sequence and data, which `to` answers.
void SendEchoAs(const SentEcho& echo, const QString& to)
{
    const auto v6 = platform::ParseIpv6Text(to.toStdString());
    const int fd = v6 ? socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6) : socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_storage address{};
    socklen_t length = 0;
    std::vector<uint8_t> bytes;
    if (v6) {
        auto& to6 = reinterpret_cast<sockaddr_in6&>(address);
        to6.sin6_family = AF_INET6;
        std::memcpy(&to6.sin6_addr, v6->bytes.data(), 16);
        length = sizeof to6;
        bytes = packet::BuildEcho6Request(echo.id, echo.sequence, echo.data);
    } else {
        auto& to4 = reinterpret_cast<sockaddr_in&>(address);
        to4.sin_family = AF_INET;
        to4.sin_addr.s_addr = inet_addr(qPrintable(to));
        length = sizeof to4;
        bytes = packet::BuildEchoRequest(echo.id, echo.sequence, echo.data);
    }
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              ssize_t(bytes.size()));
    close(fd);
}

TEST_F(HelperBesideOthers, ForgedRepliesFromOtherAddressesAreNoAnswer)
{
    ScopedBedSwitch silentTarget({"target-echo", "off"}, {"target-echo", "on"});
    ASSERT_TRUE(silentTarget.applied());
    const struct {
        QString asked, loopback, otherHost;
    } families[] = {
        {TheBed()->target, QStringLiteral("127.0.0.1"), TheBed()->hops[0]},
        {TheBed()->target6, QStringLiteral("::1"), TheBed()->hops6[0]},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.asked.toStdString());
        const int capture = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        ASSERT_GE(capture, 0) << strerror(errno);
        const timeval wait{1, 0};
        setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        auto answer = std::async(std::launch::async, [&] { return helper_->Echo(EchoTo(family.asked, 64, 1500)); });
        const auto sent = CaptureEchoTo(capture, family.asked);
        close(capture);
        ASSERT_TRUE(sent) << "the helper's echo was not seen leaving";
        // Both answer with the helper's own id, sequence and data.
        SendEchoAs(*sent, family.loopback);
        SendEchoAs(*sent, family.otherHost);
        const auto got = answer.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->outcome, Outcome::Timeout) << probe_protocol::FormatAnswer(*got);
    }
}

// `ping ARGUMENTS...` in the background, for as long as the test runs.
class BackgroundPing {
public:
    explicit BackgroundPing(const QStringList& arguments)
    {
        ping_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ping_.start(QStringLiteral("ping"), QStringList{"-q"} + arguments);
    }
    ~BackgroundPing()
    {
        ping_.kill();
        ping_.waitForFinished(5000);
    }
    bool running() { return ping_.waitForStarted(5000) && ping_.state() == QProcess::Running; }

private:
    QProcess ping_;
};

TEST_F(HelperBesideOthers, AnswersArriveAfterIdleSpellsUnderForeignEchoRepliesAndTimeExceeded)
{
    // About 500 echo replies and 500 time-exceeded messages a second, none of them ours.
    BackgroundPing replies({"-i", "0.002", "-w", "30", TheBed()->target});
    BackgroundPing exceeded({"-i", "0.002", "-w", "30", "-t", "1", TheBed()->target});
    ASSERT_TRUE(replies.running() && exceeded.running());
    for (int spell = 0; spell < 4; ++spell) {
        SCOPED_TRACE(spell);
        QThread::msleep(1500);
        const auto reply = helper_->Echo(EchoTo(TheBed()->target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, Outcome::Reply);
        EXPECT_EQ(reply->from, inet_addr(qPrintable(TheBed()->target)));
        const auto timeExceeded = helper_->Echo(EchoTo(TheBed()->target, 2));
        ASSERT_TRUE(timeExceeded);
        EXPECT_EQ(timeExceeded->outcome, Outcome::Exceeded);
        EXPECT_EQ(timeExceeded->from, inet_addr(qPrintable(TheBed()->hops[1])));
        const auto reply6 = helper_->Echo(EchoTo(TheBed()->target6));
        ASSERT_TRUE(reply6);
        EXPECT_EQ(reply6->outcome, Outcome::Reply);
    }
}

}  // namespace
