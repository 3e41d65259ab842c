/*
 * Checks that the program refuses to run with raised rights. One test calls RefuseRaisedRights
 * directly and reads back what it wrote into a memory stream. The other runs a copy of the built
 * executable that carries a file capability, as an unprivileged user, and expects it to exit at
 * once with one line on standard error. Refusal and Tool are the helpers the two tests share. The
 * second test skips itself when root, the tools or file-capability support are absent.
 */
#include "platform/net/raised_rights.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Hands RefuseRaisedRights a POSIX memory stream and returns its text, reporting the refusal
// through the flag.
std::string Refusal(bool secureExecution, bool* refused)
{
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    *refused = platform::RefuseRaisedRights(secureExecution, out);
    // Closing flushes the stream, and only then do text and size hold the whole output.
    std::fclose(out);
    std::string written(text, size);
    // The buffer from open_memstream belongs to the caller and is released with free.
    std::free(text);
    return written;
}

// Looks on PATH first, then in the sbin directories, which an ordinary user's PATH may lack. An
// empty result means the tool was not found.
QString Tool(const char* name)
{
    const QString onPath = QStandardPaths::findExecutable(QLatin1String(name));
    if (!onPath.isEmpty()) return onPath;
    return QStandardPaths::findExecutable(QLatin1String(name), {"/usr/sbin", "/sbin"});
}

TEST(RaisedRights, RefusalIsOneLineSayingWhyAndWhatToDoInstead)
{
    // Starts true, so the false case shows that the flag is really written.
    bool refused = true;
    EXPECT_EQ(Refusal(false, &refused), "");
    EXPECT_FALSE(refused);

    const std::string line = Refusal(true, &refused);
    EXPECT_TRUE(refused);
    ASSERT_FALSE(line.empty());
    // The only newline is the last character, so the message is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    for (const char* part : {"raised rights", "ordinary user", "ping_group_range", "hopscan-probe"})
        EXPECT_NE(line.find(part), std::string::npos) << part;
    // The advice gives other remedies but never the setcap command.
    EXPECT_EQ(line.find("setcap"), std::string::npos);
}

// The kernel marks a non-root process started from a file with a capability
// (AT_SECURE); the program must then end at once, before Qt opens a window.
TEST(RaisedRights, CopyWithAFileCapabilityRefusesToStart)
{
    if (geteuid() != 0) GTEST_SKIP() << "giving a copy a file capability needs root";
    const QString setcap = Tool("setcap");
    const QString setpriv = Tool("setpriv");
    if (setcap.isEmpty() || setpriv.isEmpty()) GTEST_SKIP() << "setcap (libcap2-bin) or setpriv missing";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The unprivileged user must be able to enter the directory and run the copy, so others get
    // read and execute.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther);
    struct statvfs mount {};
    // On a nosuid mount the kernel ignores file capabilities, so the copy would start normally and
    // prove nothing.
    if (statvfs(QFile::encodeName(dir.path()).constData(), &mount) == 0 && (mount.f_flag & ST_NOSUID))
        GTEST_SKIP() << "the temporary directory is mounted nosuid, which ignores file capabilities";
    const QString copy = dir.filePath(QStringLiteral("hopscan"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(HOPSCAN_EXECUTABLE), copy));
    if (QProcess::execute(setcap, {"cap_net_raw+ep", copy}) != 0)
        GTEST_SKIP() << "setcap failed here (no file capabilities on this file system)";

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    // setpriv drops to an unprivileged user and group with no supplementary groups before starting
    // the copy. The kernel then runs a non-root process from a file with a capability.
    program.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", copy});
    ASSERT_TRUE(program.waitForStarted());
    // Five seconds without exiting counts as having started. The process is killed and reaped
    // before the test fails.
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished();
        FAIL() << "the copy with a file capability started instead of refusing";
    }
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(program.exitCode(), 0);
    const QByteArray error = program.readAllStandardError();
    EXPECT_TRUE(error.contains("raised rights")) << error.toStdString();
    // Exactly one newline: the refusal is one line even when printed by the real program.
    EXPECT_EQ(error.count('\n'), 1) << error.toStdString();
}

}  // namespace
