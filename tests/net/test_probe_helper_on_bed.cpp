// ICMP through hopscan-probe: an ordinary user with the ping group range
// closed traces, pings and multi-pings with the same rows as through a ping
// socket, and the helper refuses what it must never send. Beside a user of
// its own uid who is not friendly, that user can neither take its raw socket
// nor attach to it, its fence kills a call it never makes, forged echo
// replies from other addresses are no answers, and other programs' ICMP
// traffic neither floods it nor crowds out its answers while it idles.
#include "bed_support.h"

#include "platform/net/ipv6_text.h"
#include "platform/net/packet.h"
#include "platform/net/packet6.h"
#include "platform/net/probe_helper.h"
#include "tracing/icmp_network.h"
#include "tracing/ping_once.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
    // Each step runs only if the one before it succeeded, and setcap must exit with 0. The
    // directory gets the same permissions as the copy, or uid 65534 could not reach the files
    // inside it. Any failure gives an empty string, which callers assert against.
    const QString copy = dir.filePath(name);
    const bool made = QFile::setPermissions(dir.path(), kEveryoneRuns) && QFile::copy(file, copy) &&
                      QFile::setPermissions(copy, kEveryoneRuns) &&
                      QProcess::execute(QStringLiteral("setcap"), {QStringLiteral("cap_net_raw+ep"), copy}) == 0;
    return made ? copy : QString();
}

// Set in the root run's environment before the uid 65534 run starts, and read back there by
// FenceCheckCopy. That is how the child learns where the capable copy of the fence check lies.
constexpr char kFenceCheckVariable[] = "HOPSCAN_FENCE_CHECK_COPY";

TEST(ProbeHelperOnBed, OrdinaryUserWithThePingRangeClosedWorksThroughTheHelper)
{
    REQUIRE_BED();
    // This is the root half: it prepares the bed and the copies, then starts the same binary as
    // uid 65534 to run the HelperAsUser tests.
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "starts the uid 65534 run";
    // With the ping range closed, the uid 65534 run cannot fall back on a ping socket, so its
    // echoes have to go through the helper; applied() must hold or the run would prove nothing.
    ScopedBedSwitch closed({"ping-range", "closed"}, {"ping-range", "open"});
    ASSERT_TRUE(closed.applied());
    const QTemporaryDir dir;
    const QString fenceCheck = CapableCopy(dir, QStringLiteral(HOPSCAN_FENCE_CHECK), QStringLiteral("fence_check"));
    ASSERT_FALSE(fenceCheck.isEmpty());
    qputenv(kFenceCheckVariable, fenceCheck.toLocal8Bit());
    QString log;
    // Runs this test binary as uid 65534 with a gtest filter of two colon-separated patterns,
    // handing it the helper program; a nonzero exit means a child test failed.
    EXPECT_EQ(RunSelfAsOrdinaryUser("WindowOnBed.*:HelperAsUser.*", log, QStringLiteral(HOPSCAN_PROBE_HELPER)), 0)
        << log.toStdString();
    qunsetenv(kFenceCheckVariable);
    // The summary line shows the child reached the end of its run, which an exit status of 0 alone
    // does not.
    EXPECT_TRUE(log.contains("[  PASSED  ]")) << log.toStdString();
    if (kFenced) {
        // In fenced builds no child test may skip, so the fence tests, and every SetUp that could
        // skip, must really have run as uid 65534.
        EXPECT_FALSE(log.contains("[  SKIPPED ]")) << log.toStdString();
    }
}

class HelperAsUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Under root this fixture skips, because the root test starts these tests itself in a uid
        // 65534 child.
        if (!RunningAsOrdinaryUser()) GTEST_SKIP() << "runs as uid 65534 from ProbeHelperOnBed.*";
        REQUIRE_BED();
        ASSERT_EQ(getuid(), 65534u);
    }

    static std::string Helper()
    {
        // Looks the helper up starting from the directory that holds this test binary.
        return probe_helper::FindHelper(QCoreApplication::applicationDirPath().toStdString());
    }
};

EchoRequest EchoTo(const QString& address, uint8_t ttl = 64, uint32_t timeoutMs = 1000)
{
    if (!address.contains(':')) return {0, inet_addr(qPrintable(address)), ttl, timeoutMs, {'H', 'I'}, {}};
    // The parse result is dereferenced unchecked, so any address containing a colon must be valid
    // IPv6 text.
    return {0, 0, ttl, timeoutMs, {'H', 'I'}, platform::ParseIpv6Text(address.toStdString())->bytes};
}

// The fence check program, laid out for this user with cap_net_raw by the root run.
std::string FenceCheckCopy()
{
    // Empty outside a run started by the root test; the fence tests assert that it is not empty
    // before using it.
    return qEnvironmentVariable(kFenceCheckVariable).toStdString();
}

// What this process, of the helper's own user and without capabilities, got
// from the helper `pid`: its raw ICMP socket (its first descriptor after the
// pipes) or an attach. Nothing when both were refused with EPERM.
std::string WhatItsUserGets(pid_t pid)
{
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return "no pidfd";
    std::string got;
    // Asks for descriptor 3 of the helper. Any error other than EPERM also counts as a success
    // below, so only a refusal for lack of permission passes.
    const int taken = int(syscall(SYS_pidfd_getfd, pidfd, 3, 0));
    if (taken >= 0 || errno != EPERM) got += "its raw socket ";
    close(pidfd);
    // As with the socket, only EPERM counts as a refusal. An empty result therefore means both
    // ways into the helper were denied for permission.
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 || errno != EPERM) got += "an attach";
    return got;
}

TEST_F(HelperAsUser, CannotTakeItsSocketNorAttachToIt)
{
    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    const pid_t pid = helper.pid();
    EXPECT_EQ(WhatItsUserGets(pid), "");

    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    if (kFenced) {
        // A Seccomp value of 2 in /proc/PID/status means a seccomp filter is installed in the
        // helper.
        EXPECT_TRUE(text.contains("\nSeccomp:\t2\n")) << text.toStdString();
    }

    // After the attempts to take its socket and attach to it, the helper must still answer an
    // ordinary echo.
    const auto answer = helper.Echo(EchoTo(TheBed()->target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, Outcome::Reply);
}

// How the fence check ended when it made `call`.
int SignalOfCall(const std::string& program, const char* call)
{
    const pid_t child = fork();
    if (child == 0) {
        // A failed exec exits with 127, which comes back from this function as -127.
        execl(program.c_str(), program.c_str(), call, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The signal number when the child was killed, otherwise the negated exit code. For example,
    // an exit with 3 returns -3, which never collides with a signal number.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

TEST_F(HelperAsUser, TheFenceKillsANewSocketAFileAndHeaderInclusion)
{
    if (!kFenced) GTEST_SKIP() << "sanitizer builds leave the fence out";
    ASSERT_FALSE(FenceCheckCopy().empty());
    // A call the fence forbids shows up as death by SIGSYS, one case for each call named.
    for (const char* call : {"socket", "openat", "hdrincl"}) EXPECT_EQ(SignalOfCall(FenceCheckCopy(), call), SIGSYS) << call;
    // "none" makes no forbidden call and exits with 3 (-3 here), proving that installing the fence
    // does not by itself kill the program.
    EXPECT_EQ(SignalOfCall(FenceCheckCopy(), "none"), -3) << "the fence alone must not kill it";
}

TEST_F(HelperAsUser, TheFencedLoopServesEchoesItsRateLimitAndBadLines)
{
    if (!kFenced) GTEST_SKIP() << "sanitizer builds leave the fence out";
    // The fence check program also speaks the helper's protocol, so it is driven here through
    // ProbeHelper like the real helper.
    probe_helper::ProbeHelper fenced(FenceCheckCopy());
    ASSERT_TRUE(fenced.Ready()) << fenced.Refusal();
    const auto reply = fenced.Echo(EchoTo(TheBed()->target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, Outcome::Reply);
    const auto reply6 = fenced.Echo(EchoTo(TheBed()->target6));
    ASSERT_TRUE(reply6);
    EXPECT_EQ(reply6->outcome, Outcome::Reply);
    // The line has only three fields after "echo", so the request is refused as field-count, with
    // its tag 5 echoed back.
    const auto refused = fenced.Ask("echo 5 10.77.4.2\n", 5, 500);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "field-count");
    // Beyond the burst of 128 the rate limit holds echoes back in the loop's poll.
    std::vector<uint32_t> tags;
    // 140 is 12 more than the burst of 128, so the last echoes have to wait for the rate limit to
    // let them go.
    for (int i = 0; i < 140; ++i) {
        const auto tag = fenced.Submit(EchoTo(TheBed()->hops[0]));
        ASSERT_TRUE(tag) << "echo " << i;
        tags.push_back(*tag);
    }
    QElapsedTimer waited;
    waited.start();
    size_t replies = 0;
    // Polls in 50 ms steps for at most 5 s. ReadAnswers fails only once the helper has ended, and
    // each tag leaves the list once TakeAnswer hands back its answer.
    while (!tags.empty() && waited.elapsed() < 5000) {
        pollfd p{fenced.AnswerFd(), POLLIN, 0};
        poll(&p, 1, 50);
        ASSERT_TRUE(fenced.ReadAnswers()) << "the helper ended";
        std::erase_if(tags, [&](uint32_t tag) {
            const auto answer = fenced.TakeAnswer(tag);
            if (answer && answer->outcome == Outcome::Reply) ++replies;
            return answer.has_value();
        });
    }
    // All 140 must come back as replies, so the limit delays echoes but drops none of them.
    EXPECT_EQ(replies, 140u);
    EXPECT_NE(fenced.pid(), 0);
}

// One echo with this TTL through the probe network, which goes through the helper.
tracing::PingResult EchoThroughHelper(const QString& target, int ttl)
{
    std::string failure;
    // The network is chosen by the target's address. For this user it must take the helper path,
    // since no ICMP socket is allowed.
    const auto network = tracing::OpenIcmpNetwork(QString(target).toStdString(), failure);
    EXPECT_TRUE(network) << failure;
    // On failure this returns a default PingResult, which the callers' answered checks then
    // report.
    if (!network) return {};
    EXPECT_EQ(network->path(), tracing::IcmpPath::Helper);
    // Never set, so the single echo runs until it is answered or its 500 ms pass.
    const std::atomic<bool> abort{false};
    return tracing::PingOnce(*network, ttl, 500, abort);
}

TEST_F(HelperAsUser, EchoesGoThroughTheHelperWhenNoSocketIsAllowed)
{
    // Neither a ping (datagram) socket nor a raw ICMP socket may open, so an answer below can only
    // have come through the helper.
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = socket(AF_INET, type, IPPROTO_ICMP);
        EXPECT_LT(fd, 0) << "this user may open an ICMP socket of type " << type;
        if (fd >= 0) close(fd);
    }
    const tracing::PingResult reached = EchoThroughHelper(TheBed()->target, 64);
    EXPECT_TRUE(reached.answered) << reached.failure.toStdString();
    // The probe network used the process-wide shared helper, which therefore has a running
    // process.
    EXPECT_NE(probe_helper::Shared().pid(), 0);
}

TEST_F(HelperAsUser, RefusesBroadcastAndMalformedRequestsAndStaysUseful)
{
    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    // Each case pairs a request line with the tag and the refusal reason the helper must send
    // back. Lines the helper cannot take a tag from are answered with tag 0.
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
    // After seven refusals the same helper must still serve a normal echo and return its payload
    // unchanged.
    const auto reply = helper.Echo({0, inet_addr(qPrintable(TheBed()->target)), 64,
                                    500, {'E', 'C', 'H', 'O'}, {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, Outcome::Reply);
    EXPECT_EQ(reply->data, (std::vector<uint8_t>{'E', 'C', 'H', 'O'}));
    // With TTL 2, the first router lowers the TTL to 1 and the second lowers it to 0 and reports
    // time exceeded. So the answer comes from hops[1], the second hop.
    const auto exceeded = helper.Echo({0, inet_addr(qPrintable(TheBed()->target)), 2, 500, {}, {}});
    ASSERT_TRUE(exceeded);
    EXPECT_EQ(exceeded->outcome, Outcome::Exceeded);
    EXPECT_EQ(exceeded->from, inet_addr(qPrintable(TheBed()->hops[1])));
}

TEST_F(HelperAsUser, Icmp6EchoesGoThroughTheHelperToo)
{
    // The raw ICMPv6 socket is closed to this user as well, so the IPv6 echoes below go through
    // the helper.
    const int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    EXPECT_LT(fd, 0) << "this user may open a raw ICMPv6 socket";
    if (fd >= 0) close(fd);
    const tracing::PingResult reached = EchoThroughHelper(TheBed()->target6, 64);
    EXPECT_TRUE(reached.answered) << reached.failure.toStdString();
    EXPECT_EQ(reached.kind, tracing::AnswerKind::Reached);
    EXPECT_EQ(reached.address, TheBed()->target6);
    // A hop limit of 2 ends at the second IPv6 router, hops6[1], just as TTL 2 does for IPv4.
    const tracing::PingResult exceeded = EchoThroughHelper(TheBed()->target6, 2);
    EXPECT_TRUE(exceeded.answered) << exceeded.failure.toStdString();
    EXPECT_EQ(exceeded.kind, tracing::AnswerKind::TimeExceeded);
    EXPECT_EQ(exceeded.address, TheBed()->hops6[1]);

    probe_helper::ProbeHelper helper(Helper());
    ASSERT_TRUE(helper.Ready()) << helper.Refusal();
    // An echo6 line takes the address as 32 hex digits without colons. The first here is the
    // link-local all-nodes multicast address, the second the all-zero unspecified address, and
    // both must be refused as not-unicast.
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
    // Takes the first link-local IPv6 address in getifaddrs order; the loop stops as soon as one
    // is found.
    for (const ifaddrs* a = all; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6) continue;
        const auto& address = *reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (!IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr)) continue;
        found.emplace();
        std::memcpy(found->bytes.data(), &address.sin6_addr, 16);
        // The scope id is the index of that address's interface, which a link-local echo needs in
        // order to leave on the right link.
        found->scopeId = address.sin6_scope_id;
    }
    // Released on every path after a successful getifaddrs. This returns nullopt when getifaddrs
    // fails or no link-local address exists.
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
    // An IPv6 request: the IPv4 field is 0 and the target goes in the sixth field.
    const auto reply6 = helper.Echo({0, 0, 64, 500, {}, target6->bytes});
    ASSERT_TRUE(reply && reply6);
    ASSERT_EQ(reply->outcome, Outcome::Reply);
    ASSERT_EQ(reply6->outcome, Outcome::Reply);
    // The same hosts and routers on both paths: the same count left.
    EXPECT_EQ(reply6->ttlOrCode, reply->ttlOrCode);
    EXPECT_GT(reply6->ttlOrCode, 0);

    const auto linkLocal = LinkLocalOfThisHost();
    ASSERT_TRUE(linkLocal) << "no link-local address on the client";
    // The seventh field carries the scope id. An echo to the client's own link-local address must
    // come back from that same address.
    const auto zoned = helper.Echo({0, 0, 64, 500, {}, linkLocal->bytes, linkLocal->scopeId});
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->outcome, Outcome::Reply) << probe_protocol::FormatAnswer(*zoned);
    EXPECT_EQ(zoned->from6, linkLocal->bytes);
    // The same address without a zone is refused, since it is ambiguous across links.
    const auto zoneless = helper.Echo({0, 0, 64, 500, {}, linkLocal->bytes});
    ASSERT_TRUE(zoneless);
    EXPECT_EQ(zoneless->reason, "link-local-needs-zone");

    // The probe network hands the helper the target's zone as well.
    const QString zonedTarget = QString::fromStdString(platform::FormatIpv6(linkLocal->bytes)) + '%' +
                                QString::number(linkLocal->scopeId);
    const tracing::PingResult echoed = EchoThroughHelper(zonedTarget, 64);
    EXPECT_TRUE(echoed.answered) << echoed.failure.toStdString();
    EXPECT_EQ(echoed.kind, tracing::AnswerKind::Reached);
}

TEST_F(HelperAsUser, ExitsWhenItsInputCloses)
{
    pid_t pid = 0;
    {
        // Leaving this block destroys the ProbeHelper, which the test expects to close the
        // helper's input.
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
    // No stat file means the process is already gone.
    if (!status.open(QIODevice::ReadOnly)) return true;
    const QByteArray stat = status.readAll();
    // The state letter follows ") " after the last closing parenthesis; the last one is used
    // because the command name may itself contain ")". For example, "123 (hopscan-probe) Z ..."
    // yields "Z".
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
        // Never deleted: _exit below skips all cleanup, so the helper only loses its input when
        // the kernel closes the program's descriptors at exit.
        auto* kept = new probe_helper::ProbeHelper(Helper());
        const pid_t helper = kept->Ready() ? kept->pid() : 0;
        (void)!write(pipeFds[1], &helper, sizeof helper);
        _exit(0);
    }
    close(pipeFds[1]);
    pid_t helper = 0;
    const bool told = read(pipeFds[0], &helper, sizeof helper) == sizeof helper;
    close(pipeFds[0]);
    // The helper is a grandchild, so this process cannot wait for it and polls ProcessEnded
    // instead.
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(told);
    ASSERT_GT(helper, 0);
    QElapsedTimer waited;
    waited.start();
    while (!ProcessEnded(helper) && waited.elapsed() < 5000) QThread::msleep(10);
    EXPECT_TRUE(ProcessEnded(helper)) << "helper " << helper << " outlived its program";
}

// The helper installed for uid 65534 with its capability, started as that
// user from this root test, which forges and floods beside it.
class HelperBesideOthers : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) GTEST_SKIP() << "forging and flooding need root; the helper runs as uid 65534";
        // Only root can give the copy cap_net_raw with setcap, so this fixture skips for ordinary
        // users.
        const QString helper = CapableCopy(dir_, QStringLiteral(HOPSCAN_PROBE_HELPER), QStringLiteral("hopscan-probe"));
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        ASSERT_FALSE(helper.isEmpty() || setpriv.isEmpty());
        QFile launcher(dir_.filePath(QStringLiteral("as-user")));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        // exec replaces the shell with setpriv, which in turn runs the helper, so the pid
        // ProbeHelper sees is the helper itself running as uid and gid 65534 with no extra groups.
        launcher.write(QStringLiteral("#!/bin/sh\nexec %1 --reuid=65534 --regid=65534 --clear-groups %2\n")
                           .arg(setpriv, helper)
                           .toLocal8Bit());
        launcher.close();
        ASSERT_TRUE(launcher.setPermissions(kEveryoneRuns));
        launcher_ = launcher.fileName();
        helper_.emplace(launcher_.toStdString());
        ASSERT_TRUE(helper_->Ready()) << helper_->Refusal();
    }

    // Members are destroyed in reverse order, so helper_ goes before dir_, which holds the
    // launcher and the helper copy.
    QTemporaryDir dir_;
    QString launcher_;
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
        // Groups, then gid, then uid: once the uid is 65534, changing the groups or gid would no
        // longer be allowed.
        const bool user = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                          setresuid(65534, 65534, 65534) == 0;
        // Exits with 2 when dropping to uid 65534 failed, 1 when the socket or an attach was
        // obtained, and 0 when both were refused.
        _exit(!user ? 2 : WhatItsUserGets(pid).empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 65534 took its socket or attached to it";
    const auto answer = helper_->Echo(EchoTo(TheBed()->target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, Outcome::Reply);
}

// The identifier, sequence number and payload of one echo request as it was seen leaving.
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
    // Looks at up to 1000 packets. Each recv waits at most as long as the caller's receive
    // timeout, and a timeout or error ends the search empty.
    for (int i = 0; i < 1000; ++i) {
        uint8_t buffer[2048];
        const ssize_t size = recv(capture, buffer, sizeof buffer, 0);
        if (size <= 0) return std::nullopt;
        // A SOCK_DGRAM packet socket strips the link header, so each buffer starts at the IP
        // header.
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
        // Only packets whose fixed header leads straight to ICMPv6 count; the ICMPv6 message
        // starts right after the 40-byte header.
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
    // Raw sockets need root, which this fixture has. The kernel adds the IP header, and the
    // destination's reply carries the copied id, sequence and data.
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
    // With the target silent, only the replies provoked below could answer the helper's echo, and
    // they come from other addresses.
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
        // Opened before the echo starts so the helper's request cannot leave unseen; a 1 s receive
        // timeout bounds each wait.
        const int capture = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        ASSERT_GE(capture, 0) << strerror(errno);
        const timeval wait{1, 0};
        setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Runs on another thread so the capture and the forging happen while the echo waits its
        // 1500 ms.
        auto answer = std::async(std::launch::async, [&] { return helper_->Echo(EchoTo(family.asked, 64, 1500)); });
        const auto sent = CaptureEchoTo(capture, family.asked);
        close(capture);
        ASSERT_TRUE(sent) << "the helper's echo was not seen leaving";
        // Both answer with the helper's own id, sequence and data.
        SendEchoAs(*sent, family.loopback);
        SendEchoAs(*sent, family.otherHost);
        const auto got = answer.get();
        ASSERT_TRUE(got);
        // Replies matching id, sequence and data but from loopback or another host must leave the
        // echo to time out.
        EXPECT_EQ(got->outcome, Outcome::Timeout) << probe_protocol::FormatAnswer(*got);
    }
}

TEST_F(HelperBesideOthers, AnswersLeaveAsEachEchoCompletesInAnyOrder)
{
    ScopedBedSwitch silentTarget({"target-echo", "off"}, {"target-echo", "on"});
    ASSERT_TRUE(silentTarget.applied());
    QProcess helper;
    helper.start(launcher_, {});
    ASSERT_TRUE(helper.waitForReadyRead(5000));
    // The helper announces itself with a "ready" line before it takes any request.
    ASSERT_EQ(helper.readLine().trimmed(), "ready");
    // Tag 1 goes to the silent target and tag 2 to the first hop, both with a 1000 ms timeout.
    helper.write(QStringLiteral("echo 1 %1 64 1000 -\necho 2 %2 64 1000 -\n")
                     .arg(TheBed()->target, TheBed()->hops[0])
                     .toLatin1());
    QStringList answers;
    // Reads whole lines, waiting up to 3 s for more whenever none is buffered.
    while (answers.size() < 2 && (helper.canReadLine() || helper.waitForReadyRead(3000)))
        if (helper.canReadLine()) answers += QString::fromLatin1(helper.readLine().trimmed());
    helper.closeWriteChannel();
    helper.waitForFinished(5000);
    ASSERT_EQ(answers.size(), 2) << answers.join('|').toStdString();
    // Tag 2's reply must come first and tag 1's timeout after it, because answers leave in
    // completion order rather than request order.
    EXPECT_TRUE(answers[0].startsWith(QStringLiteral("2 reply %1 ").arg(TheBed()->hops[0]))) << answers[0].toStdString();
    EXPECT_EQ(answers[1].toStdString(), "1 timeout");
}

// `ping ARGUMENTS...` in the background, for as long as the test runs.
class BackgroundPing {
public:
    explicit BackgroundPing(const QStringList& arguments)
    {
        ping_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // -q keeps ping quiet until its summary, and stderr goes to the test's own output.
        ping_.start(QStringLiteral("ping"), QStringList{"-q"} + arguments);
    }
    ~BackgroundPing()
    {
        // Kills ping whether or not its deadline has passed, then waits up to 5 s for it to end.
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
    // -i 0.002 sends 500 echoes a second for at most 30 s (-w 30). With -t 1 every echo dies at
    // the first router, which answers with time exceeded.
    BackgroundPing exceeded({"-i", "0.002", "-w", "30", "-t", "1", TheBed()->target});
    ASSERT_TRUE(replies.running() && exceeded.running());
    // Four idle spells of 1.5 s each, followed by IPv4, time-exceeded and IPv6 echoes, finish well
    // inside ping's 30 s deadline.
    for (int spell = 0; spell < 4; ++spell) {
        SCOPED_TRACE(spell);
        QThread::msleep(1500);
        const auto reply = helper_->Echo(EchoTo(TheBed()->target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, Outcome::Reply);
        EXPECT_EQ(reply->from, inet_addr(qPrintable(TheBed()->target)));
        // TTL 2 expires at the second router, so the answer must come from hops[1] rather than
        // from the first router that the background pings keep hearing from.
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
