// The bed's two equal-cost branches (`bed.sh branches on`): probes that each
// make a flow of their own spread over both, one flow keeps to one. The
// references are traceroute (a flow per probe, or one with fixed ports) and
// ping (a fixed echo id, sequence and payload keep the ICMP checksum). Each
// test runs again as uid 65534 while the root run holds the branches.

#include "bed_support.h"

#include <QProcess>
#include <QRegularExpression>

#include <memory>
#include <set>
#include <vector>

namespace {

struct AnsweredProbe {
    int hop;
    QString from;
    double ms;
};

QString OutputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Every answered probe in traceroute's output: a round trip belongs to the
// address named last on its line.
std::vector<AnsweredProbe> TracerouteProbes(const QString& output)
{
    std::vector<AnsweredProbe> probes;
    const QRegularExpression hopLine(R"(^\s*(\d+)\s)");
    for (const QString& line : output.split('\n')) {
        const QRegularExpressionMatch hop = hopLine.match(line);
        if (!hop.hasMatch()) continue;
        const QStringList words = line.split(' ', Qt::SkipEmptyParts).mid(1);
        QString from;
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (i + 1 < words.size() && words[i + 1] == QLatin1String("ms"))
                probes.push_back({hop.captured(1).toInt(), from, words[i].toDouble()});
            else if (words[i].contains('.') || words[i].contains(':'))
                from = words[i];
        }
    }
    return probes;
}

// The branches the probes at hops 2 and 3 took; each probe's address and round
// trip must name the same one.
std::set<Branch> BranchesTaken(const std::vector<AnsweredProbe>& probes)
{
    std::set<Branch> taken;
    for (const AnsweredProbe& probe : probes) {
        if (probe.hop < 2 || probe.hop > 3) continue;
        const Branch branch = BranchOf(probe.from);
        EXPECT_NE(branch, Branch::Unknown) << "hop " << probe.hop << " answered from " << probe.from.toStdString();
        EXPECT_EQ(BranchOfRoundTrip(probe.ms), branch)
            << "hop " << probe.hop << " from " << probe.from.toStdString() << " in " << probe.ms << " ms";
        taken.insert(branch);
    }
    return taken;
}

struct Family {
    const char* name;
    IpFamily family;
};

const Family kFamilies[] = {{"IPv4", IpFamily::V4}, {"IPv6", IpFamily::V6}};

QString TargetOf(IpFamily family)
{
    return family == IpFamily::V6 ? TheBed()->target6 : TheBed()->target;
}

QStringList FamilyOption(IpFamily family)
{
    return family == IpFamily::V6 ? QStringList{"-6"} : QStringList{};
}

// Hops 2 and 3 one probe at a time, each probe waiting for its own answer
// (traceroute would otherwise give up on the delayed branch once the plain
// one has answered: its wait is ten times a nearer hop's round trip).
QStringList TracerouteHopsTwoAndThree(IpFamily family, const QStringList& method)
{
    return FamilyOption(family) + method + QStringList{"-n", "-N", "1", "-w", "5,0,0", "-f", "2", "-m", "3"};
}

class ParisBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BED();
        if (RunningAsOrdinaryUser()) return;
        branches_ = std::make_unique<ScopedBedSwitch>(QStringList{"branches", "on"}, QStringList{"branches", "off"});
        ASSERT_TRUE(branches_->applied());
    }

    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

private:
    std::unique_ptr<ScopedBedSwitch> branches_;
};

// traceroute's UDP probes each have their own ports, its ICMP probes their own
// sequence and so checksum: both branches show at hops 2 and 3.
TEST_F(ParisBed, AFlowPerProbeSpreadsOverBothBranches)
{
    struct Method {
        const char* name;
        QStringList options;
    };
    const Method methods[] = {{"UDP", {"-q", "10"}}, {"ICMP", {"-I", "-q", "6"}}};
    for (const Family& family : kFamilies) {
        for (const Method& method : methods) {
            SCOPED_TRACE(std::string(family.name) + " " + method.name);
            const QString output = OutputOf("traceroute", TracerouteHopsTwoAndThree(family.family, method.options) +
                                                         QStringList{TargetOf(family.family)});
            EXPECT_EQ(BranchesTaken(TracerouteProbes(output)), (std::set<Branch>{Branch::Plain, Branch::Delayed}))
                << output.toStdString();
        }
    }
}

// One source port to port 33434 is one flow: its probes keep to one branch.
// Sixteen such flows take both (all on one branch by chance: 1 in 32,768).
TEST_F(ParisBed, OneUdpFlowKeepsToOneBranch)
{
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::set<Branch> acrossFlows;
        for (int sourcePort = 41000; sourcePort < 41016; ++sourcePort) {
            const QStringList flow{"-U", "-p", "33434", "--sport=" + QString::number(sourcePort), "-q", "3"};
            const QString output =
                OutputOf("traceroute", TracerouteHopsTwoAndThree(family.family, flow) + QStringList{TargetOf(family.family)});
            const std::set<Branch> taken = BranchesTaken(TracerouteProbes(output));
            EXPECT_EQ(taken.size(), 1u) << "source port " << sourcePort << ":\n" << output.toStdString();
            acrossFlows.insert(taken.begin(), taken.end());
        }
        EXPECT_EQ(acrossFlows, (std::set<Branch>{Branch::Plain, Branch::Delayed}));
    }
}

// An echo with a fixed id, sequence and (empty) payload has a fixed checksum:
// sent again and again, it keeps to one branch. Echo ids one apart differ in
// the checksum's lowest bit, so they take both.
TEST_F(ParisBed, OneIcmpFlowKeepsToOneBranch)
{
    const QRegularExpression exceededFrom(R"(From (\S+) icmp_seq=1 Time)");
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::set<Branch> acrossFlows;
        for (int echoId = 4000; echoId < 4004; ++echoId) {
            std::set<Branch> taken;
            for (int probe = 0; probe < 3; ++probe) {
                const QString output = OutputOf("ping", FamilyOption(family.family) +
                                                       QStringList{"-n", "-c", "1", "-W", "2", "-t", "2", "-s", "0",
                                                                   "-e", QString::number(echoId),
                                                                   TargetOf(family.family)});
                const QRegularExpressionMatch from = exceededFrom.match(output);
                ASSERT_TRUE(from.hasMatch()) << output.toStdString();
                taken.insert(BranchOf(from.captured(1)));
            }
            EXPECT_EQ(taken.size(), 1u) << "echo id " << echoId;
            acrossFlows.insert(taken.begin(), taken.end());
        }
        EXPECT_EQ(acrossFlows, (std::set<Branch>{Branch::Plain, Branch::Delayed}));
    }
}

// The other net tests share the bed: switched off, the branches leave r1
// routing every probe through r2 without delay, as before.
TEST(ParisBedSwitch, OffRestoresThePlainPath)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "switching the bed needs root";
    ASSERT_TRUE(BedSwitch({"branches", "on"}));
    ASSERT_TRUE(BedSwitch({"branches", "off"}));
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const auto& hops = family.family == IpFamily::V6 ? TheBed()->hops6 : TheBed()->hops;
        const QString output = OutputOf("traceroute", TracerouteHopsTwoAndThree(family.family, {"-I", "-q", "6"}) +
                                                     QStringList{TargetOf(family.family)});
        const std::vector<AnsweredProbe> probes = TracerouteProbes(output);
        EXPECT_EQ(probes.size(), 12u) << output.toStdString();
        for (const AnsweredProbe& probe : probes) {
            EXPECT_EQ(probe.from, hops[size_t(probe.hop - 1)]) << output.toStdString();
            EXPECT_LT(probe.ms, TheBed()->branchDelayMs / 4) << output.toStdString();
        }
    }
}

}  // namespace
