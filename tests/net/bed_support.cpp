/*
 * Reads the test bed's addresses and names once from HOPSCAN_BED_* environment variables, and
 * hands them out through TheBed only while the namespace, state-file and script variables are set.
 * Bed changes and the rerun as uid 65534 both run the script named by HOPSCAN_BED_SCRIPT, with the
 * state file as its second argument. Traceroute and ping serve as reference clocks, and their text
 * is parsed into lists of milliseconds. Answering addresses and round trips are sorted into the
 * plain or delayed branch by the bed's values.
 */
#include "bed_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <limits>

namespace {

QString Env(const char* name)
{
    return qEnvironmentVariable(name);
}

Bed ReadBed()
{
    Bed bed;
    bed.clientNamespace = Env("HOPSCAN_BED_CLIENT_NS");
    // Keys run HOPSCAN_BED_HOP1..HOP4 for slots 0..3, each with _NAME and _6 variants; an unset
    // variable leaves an empty string.
    for (int i = 0; i < 4; ++i) {
        const QByteArray key = "HOPSCAN_BED_HOP" + QByteArray::number(i + 1);
        bed.hops[size_t(i)] = Env(key.constData());
        bed.hopNames[size_t(i)] = Env((key + "_NAME").constData());
        bed.hops6[size_t(i)] = Env((key + "_6").constData());
    }
    bed.target = Env("HOPSCAN_BED_TARGET");
    bed.targetName = Env("HOPSCAN_BED_TARGET_NAME");
    bed.unnamed = Env("HOPSCAN_BED_UNNAMED");
    bed.target6 = Env("HOPSCAN_BED_TARGET6");
    bed.target6Name = Env("HOPSCAN_BED_TARGET6_NAME");
    // The branch keys start at HOP2, so delayedBranchHops[0] is hop 2 and [1] is hop 3 of the
    // delayed branch.
    for (int i = 0; i < 2; ++i) {
        const QByteArray key = "HOPSCAN_BED_BRANCH_HOP" + QByteArray::number(i + 2);
        bed.delayedBranchHops[size_t(i)] = Env(key.constData());
        bed.delayedBranchHops6[size_t(i)] = Env((key + "_6").constData());
    }
    // An unset or unparsable delay reads as 0, which BranchOfRoundTrip takes to mean no known
    // delay line.
    bed.branchDelayMs = Env("HOPSCAN_BED_BRANCH_DELAY_MS").toDouble();
    return bed;
}

bool BedVariablesPresent()
{
    return !Env("HOPSCAN_BED_CLIENT_NS").isEmpty() && !Env("HOPSCAN_BED_STATE").isEmpty() &&
           !Env("HOPSCAN_BED_SCRIPT").isEmpty();
}

}  // namespace

const Bed* TheBed()
{
    // The bed is read on the first call only, but presence is checked on every call, so the fields
    // can be filled while nullptr is returned.
    static const Bed bed = ReadBed();
    return BedVariablesPresent() ? &bed : nullptr;
}

std::string BedMissingWhy()
{
    const QString reason = Env("HOPSCAN_BED_UNAVAILABLE");
    if (!reason.isEmpty()) return reason.toStdString();
    return "run the tests through `bed.sh exec STATEFILE`";
}

bool BedRequiredToBePresent()
{
    return Env("CI") == QLatin1String("true");
}

bool BedSwitch(const QStringList& commandAndArguments)
{
    // Without a bed there is no script path or state file, so nothing runs and the switch counts
    // as failed.
    if (commandAndArguments.isEmpty() || !TheBed()) return false;
    // The command word comes first, then the state file, then the rest: {"silent","r2","on"} runs
    // `script silent STATE r2 on`.
    QStringList arguments{commandAndArguments.front(), Env("HOPSCAN_BED_STATE")};
    arguments += commandAndArguments.mid(1);
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(Env("HOPSCAN_BED_SCRIPT"), arguments);
    // A script still running after 30 s, one that crashed, or one with a nonzero exit counts as
    // failed.
    return script.waitForFinished(30000) && script.exitStatus() == QProcess::NormalExit &&
           script.exitCode() == 0;
}

ScopedBedSwitch::ScopedBedSwitch(const QStringList& apply, const QStringList& restore)
    : restore_(restore), applied_(BedSwitch(apply))
{
}

ScopedBedSwitch::~ScopedBedSwitch()
{
    // The restore runs even when the apply failed, and its result is ignored.
    BedSwitch(restore_);
}

QString TargetOf(const Family& family)
{
    // TheBed is dereferenced unchecked, so callers must already have passed REQUIRE_BED.
    return family.ipv6 ? TheBed()->target6 : TheBed()->target;
}

QString HopOf(const Family& family, int hop)
{
    // Hops count from 1, so hop 4 reads index 3.
    return (family.ipv6 ? TheBed()->hops6 : TheBed()->hops)[size_t(hop - 1)];
}

constexpr auto kEveryoneRuns = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                               QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// `file` copied to `path` under `dir`, folders made on the way, all of it open
// to every user to read and run.
bool CopyForEveryone(const QString& file, const QTemporaryDir& dir, const QString& path)
{
    // The temporary directory and every folder made on the way get search rights for group and
    // others, so that uid 65534 can reach the copy.
    QString folder = dir.path();
    if (!QFile::setPermissions(folder, kEveryoneRuns)) return false;
    for (const QString& part : QFileInfo(path).path().split('/', Qt::SkipEmptyParts)) {
        // A bare file name has "." as its path; skipping it puts the copy directly in dir.
        if (part == QLatin1String(".")) continue;
        folder += '/' + part;
        if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, kEveryoneRuns)) return false;
    }
    const QString copy = dir.filePath(path);
    return QFile::copy(file, copy) && QFile::setPermissions(copy, kEveryoneRuns);
}

int RunSelfAsOrdinaryUser(const QString& filter, QString& log, const QString& privilegedHelper)
{
    // A copy of this program that uid 65534 can run even when the build tree
    // lies in a directory closed to other users; with the helper, both laid
    // out as the package installs them.
    const QTemporaryDir dir;
    // With a helper, the program goes under bin/ so that libexec/hopscan/ lies beside it as
    // installed.
    const QString programPath = privilegedHelper.isEmpty() ? QStringLiteral("hopscan_net_tests")
                                                           : QStringLiteral("bin/hopscan_net_tests");
    if (!CopyForEveryone(QCoreApplication::applicationFilePath(), dir, programPath)) {
        log = QStringLiteral("could not copy the test program for uid 65534");
        return -1;
    }
    const QString program = dir.filePath(programPath);
    const QString helper = dir.filePath(QStringLiteral("libexec/hopscan/hopscan-probe"));
    if (!privilegedHelper.isEmpty() &&
        (!CopyForEveryone(privilegedHelper, dir, QStringLiteral("libexec/hopscan/hopscan-probe")) ||
         QProcess::execute(QStringLiteral("setcap"), {QStringLiteral("cap_net_raw+ep"), helper}) != 0)) {
        log = QStringLiteral("could not install the helper with its capability for the test program");
        return -1;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // RunningAsOrdinaryUser reads this variable, so the child neither reruns itself nor applies
    // switches.
    environment.insert(QStringLiteral("HOPSCAN_BED_AS_USER"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The copies live in dir until this function returns, which is after the child has finished or
    // timed out.
    child.start(Env("HOPSCAN_BED_SCRIPT"),
                {QStringLiteral("exec-user"), Env("HOPSCAN_BED_STATE"),
                 program, QStringLiteral("--gtest_filter=") + filter});
    const bool finished = child.waitForFinished(120000);
    log = QString::fromLocal8Bit(child.readAll());
    // A timeout after 120 s or a crash gives -1, while log still holds whatever output was read.
    if (!finished || child.exitStatus() != QProcess::NormalExit) return -1;
    return child.exitCode();
}

bool RunningAsOrdinaryUser()
{
    return Env("HOPSCAN_BED_AS_USER") == QLatin1String("1");
}

void RerunThisTestAsOrdinaryUser()
{
    // Only a root run that has passed so far is repeated.
    if (RunningAsOrdinaryUser() || ::testing::Test::HasFailure() || ::testing::Test::IsSkipped()) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QString log;
    const int exitCode =
        RunSelfAsOrdinaryUser(QStringLiteral("%1.%2").arg(test->test_suite_name(), test->name()), log);
    EXPECT_EQ(exitCode, 0) << "as uid 65534:\n" << log.toStdString();
    // A filter that matched nothing would also exit 0, so the log must show exactly one passed
    // test.
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test.")) << "as uid 65534:\n" << log.toStdString();
}

void SwitchingBedTest::Switch(const QStringList& apply, const QStringList& restore)
{
    // In the rerun, the root run's switches are still in place, so nothing is applied again.
    if (RunningAsOrdinaryUser()) return;
    // Kept in switches_, each restore runs when the fixture is destroyed, which is after
    // TearDown's rerun has seen the switched bed.
    switches_.push_back(std::make_unique<ScopedBedSwitch>(apply, restore));
    // A fatal failure here returns from Switch only; the calling test continues unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(switches_.back()->applied());
}

std::map<int, std::vector<double>> TracerouteTimes(const QString& target, IpFamily family, int probesPerHop)
{
    const bool v6 = family == IpFamily::V6;
    QProcess traceroute;
    traceroute.start("traceroute", (v6 ? QStringList{"-6"} : QStringList{}) +
                                       QStringList{"-n", "-N", "1", "-q", QString::number(probesPerHop), target});
    // A trace that has not finished within 60 s yields an empty map.
    if (!traceroute.waitForFinished(60000)) return {};
    std::map<int, std::vector<double>> times;
    const QRegularExpression hopLine(v6 ? R"(^\s*(\d+)\s+[0-9a-f:]+\s)" : R"(^\s*(\d+)\s+\d+\.\d+\.\d+\.\d+\s)");
    const QRegularExpression time(R"((\d+\.\d+) ms)");
    for (const QString& line : QString::fromLocal8Bit(traceroute.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch hop = hopLine.match(line);
        if (!hop.hasMatch()) continue;
        for (const QRegularExpressionMatch& t : time.globalMatch(line))
            times[hop.captured(1).toInt()].push_back(t.captured(1).toDouble());
    }
    return times;
}

double Minimum(const std::vector<double>& values)
{
    // NaN for an empty list makes every comparison with the result fail.
    return values.empty() ? std::numeric_limits<double>::quiet_NaN() : *std::min_element(values.begin(), values.end());
}

std::vector<double> PingTimes(const QString& address, int count)
{
    QProcess ping;
    ping.start("ping", {"-n", "-c", QString::number(count), "-i", "0.2", address});
    // The output is parsed whether or not ping finished within 30 s.
    ping.waitForFinished(30000);
    std::vector<double> times;
    const QRegularExpression time("time=([0-9.]+) ms");
    for (const QRegularExpressionMatch& match : time.globalMatch(QString::fromLocal8Bit(ping.readAllStandardOutput())))
        times.push_back(match.captured(1).toDouble());
    return times;
}

void ExpectWholeMillisecondsAgree(double wholeMs, double referenceMs)
{
    // A shown 3 stands for 3 to 4 ms with middle 3.5, so references from 2.5 to 4.5 ms pass.
    EXPECT_NEAR(wholeMs + 0.5, referenceMs, 1.0) << "whole milliseconds " << wholeMs << " against " << referenceMs;
}

void PrintTo(Branch branch, std::ostream* out)
{
    switch (branch) {
    case Branch::Plain: *out << "plain branch"; return;
    case Branch::Delayed: *out << "delayed branch"; return;
    // Unknown falls through to the text after the switch, which also covers values outside the
    // enum.
    case Branch::Unknown: break;
    }
    *out << "unknown branch";
}

Branch BranchOf(const QString& hopAddress)
{
    const Bed* bed = TheBed();
    if (!bed || hopAddress.isEmpty()) return Branch::Unknown;
    // Slots hops[1] and hops[2] are hops 2 and 3 on the plain branch, matched against the same
    // hops on the delayed one.
    for (size_t i = 0; i < 2; ++i) {
        if (hopAddress == bed->hops[i + 1] || hopAddress == bed->hops6[i + 1]) return Branch::Plain;
        if (hopAddress == bed->delayedBranchHops[i] || hopAddress == bed->delayedBranchHops6[i])
            return Branch::Delayed;
    }
    return Branch::Unknown;
}

Branch BranchOfRoundTrip(double ms)
{
    const Bed* bed = TheBed();
    if (!bed || bed->branchDelayMs <= 0) return Branch::Unknown;
    // The delay line only ever adds time; the plain path takes well under a
    // quarter of it even on a busy machine.
    if (ms >= bed->branchDelayMs) return Branch::Delayed;
    if (ms < bed->branchDelayMs / 4) return Branch::Plain;
    return Branch::Unknown;
}

void ExpectHopRow(const QStringList& row, int hop, const QString& address, const QString& name)
{
    // The first three cells must match exactly, and the fourth must read like "12.34ms".
    EXPECT_EQ(row.mid(0, 3), (QStringList{QString::number(hop), address, name}));
    EXPECT_TRUE(kTimeText.match(row.value(3)).hasMatch()) << row.value(3).toStdString();
}
