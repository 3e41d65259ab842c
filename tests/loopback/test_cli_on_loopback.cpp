// The command line's real runs on 127.0.0.1, started as a user would start
// it: without a display, stopped with Ctrl+C.
#include "program_run.h"
#include "tracing/early_trace.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

const QString kProgram = QStringLiteral(HOPSCAN_EXECUTABLE);

// Skips where the machine gives this user no way to send echoes.
#define SKIP_WITHOUT_PROBES(run)                                                                     \
    do {                                                                                             \
        if ((run).output.contains("ERROR!") || (run).output.contains("(probe failed)"))              \
            GTEST_SKIP() << "no probe can be made here: " << (run).errors.toStdString();             \
    } while (false)

TEST(CommandLineOnLoopback, CtrlCStopsAMultiPingAndPrintsItsRows)
{
    const ProgramRun run = RunProgram(kProgram, {"--mping", "127.0.0.1", "--protocol", "udp", "-n"}, 1500);
    SKIP_WITHOUT_PROBES(run);
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QStringList rows = ReportRows(run.output);
    ASSERT_GE(rows.size(), 3) << run.output.toStdString();  // pings at 0 and about 1 s, then Done
    for (const QString& row : rows.mid(0, rows.size() - 1))
        EXPECT_TRUE(row.contains(QRegularExpression(QStringLiteral(" 127\\.0\\.0\\.1 +\\d+\\.\\d\\dms")))) << row.toStdString();
    EXPECT_TRUE(rows.last().startsWith(QStringLiteral("Done"))) << rows.last().toStdString();
}

TEST(CommandLineOnLoopback, TracesTheLoopbackInOneHopInBothProtocols)
{
    for (const char* protocol : {"udp", "icmp"}) {
        const ProgramRun run = RunProgram(kProgram, {"--trace", "127.0.0.1", "-n", "--protocol", protocol});
        SKIP_WITHOUT_PROBES(run);
        EXPECT_EQ(run.exitCode, 0) << protocol << ": " << run.errors.toStdString();
        const QStringList rows = ReportRows(run.output);
        ASSERT_EQ(rows.size(), 2) << run.output.toStdString();
        EXPECT_TRUE(rows[0].startsWith(QStringLiteral("1    127.0.0.1 "))) << rows[0].toStdString();
        EXPECT_TRUE(rows[1].startsWith(QStringLiteral("Done"))) << rows[1].toStdString();
    }
}

}  // namespace

namespace {

// The first wave's network goes to the trace it was started for, once; the
// answers to the wave's probes wait in its socket for that trace.
TEST(EarlyTraceOnLoopback, ItsNetworkGoesOnceToTheTraceItWasStartedFor)
{
    const auto early = tracing::EarlyTrace::Start({tracing::Protocol::Udp, "127.0.0.1"});
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->Take(tracing::Protocol::Icmp, "127.0.0.1"));
    EXPECT_FALSE(early->Take(tracing::Protocol::Udp, "127.0.0.2"));
    const std::unique_ptr<tracing::ProbeNetwork> network = early->Take(tracing::Protocol::Udp, "127.0.0.1");
    ASSERT_TRUE(network);
    EXPECT_FALSE(early->Take(tracing::Protocol::Udp, "127.0.0.1")) << "a second time";

    const tracing::Sent first = network->Send(1);  // the wave's first probe, handed over
    ASSERT_NE(first.probe, -1) << first.failure;
    std::vector<tracing::Answer> answers;
    for (int slice = 0; slice < 50 && answers.empty(); ++slice) answers = network->Wait(20);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].probe, first.probe);
    EXPECT_EQ(answers[0].kind, tracing::AnswerKind::Reached);
    EXPECT_EQ(answers[0].from, "127.0.0.1");
}

}  // namespace
