// `hopscan` itself on the bed, as a user's shell starts it: its first wave
// leaves before it loads the rest of the program, and a child process runs
// the trace that the program then prints.
#include "bed_support.h"
#include "program_run.h"

#include <gtest/gtest.h>

namespace {

const QString kProgram = QStringLiteral(HOPSCAN_EXECUTABLE);

TEST(ProgramOnBed, TracesEveryHopInBothProtocolsAndFamilies)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "the program's own runs are root's; uid 65534's ways are tested in-process";
    for (const Family& family : kFamilies) {
        for (const char* protocol : {"udp", "icmp"}) {
            SCOPED_TRACE(std::string(family.name) + " " + protocol);
            const ProgramRun run = RunProgram(kProgram, {"--trace", TargetOf(family), "-n", "--protocol", protocol});
            EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
            const QStringList rows = ReportRows(run.output);
            ASSERT_EQ(rows.size(), 5) << run.output.toStdString();
            for (int hop = 1; hop <= 4; ++hop)
                EXPECT_EQ(rows[hop - 1].split(' ', Qt::SkipEmptyParts).mid(0, 2),
                          QStringList({QString::number(hop), HopOf(family, hop)}));
            EXPECT_TRUE(rows[4].startsWith(QStringLiteral("Done"))) << rows[4].toStdString();
        }
    }
}

// Ctrl+C sent to the program's own process (as a script's kill -INT would)
// reaches the child that runs the trace, which prints what it gathered.
TEST(ProgramOnBed, CtrlCStopsATraceThatIsStillWaiting)
{
    REQUIRE_BED();
    if (RunningAsOrdinaryUser()) GTEST_SKIP() << "switching the bed needs root";
    ScopedBedSwitch silentTarget({"target-echo", "off"}, {"target-echo", "on"});
    ASSERT_TRUE(silentTarget.applied());
    const ProgramRun run = RunProgram(kProgram, {"--trace", TheBed()->target, "-n", "--protocol", "icmp"}, 800);
    EXPECT_EQ(run.exitCode, 1) << run.errors.toStdString();
    const QStringList rows = ReportRows(run.output);
    ASSERT_GE(rows.size(), 4) << run.output.toStdString();
    for (int hop = 1; hop <= 3; ++hop)
        EXPECT_TRUE(rows[hop - 1].contains(HopOf(kFamilies[0], hop))) << rows[hop - 1].toStdString();
    EXPECT_TRUE(rows.last().startsWith(QStringLiteral("Aborted!"))) << run.output.toStdString();
}

}  // namespace
