// The command line's real runs on 127.0.0.1, started as a user would start
// it: without a display, stopped with Ctrl+C.
#include "program_run.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

const QString kProgram = QStringLiteral(HOPSCAN_EXECUTABLE);

// The report's rows: the lines after the column header.
QStringList ReportRows(const QByteArray& report)
{
    QStringList lines = QString::fromLatin1(report).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    return lines.mid(4);
}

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
