// The window's side of the helper against stand-in helpers (small shell
// scripts): it finds the helper only where the program installs it, and a
// helper that is missing, silent, stuck or dead never hangs or kills the caller.
#include "platform/probe_helper.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <poll.h>

#include <map>
#include <set>

namespace {

using probe_helper::FindHelper;
using probe_helper::ProbeHelper;

class ProbeHelperClient : public ::testing::Test {
protected:
    // Each test gets a fresh directory, deleted with the fixture, so scripts from one test cannot
    // be found by another.
    QTemporaryDir dir;

    // Writes a shell script at `name` under the directory, creating its parent directories. It is
    // made readable, writable and executable by the owner only.
    std::string Script(const QString& name, const QByteArray& body)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path.toStdString();
    }

    static probe_protocol::EchoRequest Loopback(uint32_t timeoutMs)
    {
        return {0, inet_addr("127.0.0.1"), 64, timeoutMs, {}, {}};
    }
};

// An empty bin directory, and a directory bearing the helper's name, both find nothing. A script
// under libexec is found and compared by canonical path. Once a script sits beside the program
// too, that one is returned instead.
TEST_F(ProbeHelperClient, IsFoundBesideTheProgramOrInItsLibexecAndNowhereElse)
{
    const std::string bin = dir.filePath("bin").toStdString();
    QDir().mkpath(dir.filePath("bin"));
    EXPECT_EQ(FindHelper(bin), "");
    QDir().mkpath(dir.filePath("bin/hopscan-probe"));  // a directory is no helper
    EXPECT_EQ(FindHelper(bin), "");
    const std::string installed = Script("libexec/hopscan/hopscan-probe", "");
    EXPECT_EQ(QFileInfo(QString::fromStdString(FindHelper(bin))).canonicalFilePath().toStdString(), installed);
    QDir(dir.filePath("bin/hopscan-probe")).removeRecursively();
    const std::string beside = Script("bin/hopscan-probe", "");
    EXPECT_EQ(FindHelper(bin), beside);
}

TEST_F(ProbeHelperClient, AMissingOrRefusingHelperIsNotReadyAndSaysWhy)
{
    // An empty path is not ready and gives the refusal "missing".
    ProbeHelper missing("");
    EXPECT_FALSE(missing.Ready());
    EXPECT_EQ(missing.Refusal(), "missing");

    // The word after "unavailable" becomes the refusal. The helper has exited, so no process id is
    // kept.
    ProbeHelper refusing(Script("refusing", "echo 'unavailable no-cap-net-raw'\nexit 1\n"));
    EXPECT_FALSE(refusing.Ready());
    EXPECT_EQ(refusing.Refusal(), "no-cap-net-raw");
    EXPECT_EQ(refusing.pid(), 0);
}

TEST_F(ProbeHelperClient, AnswersToEarlierRequestsArePassedOver)
{
    // Answers a stale tag first, then the one asked for.
    ProbeHelper helper(Script("helper", "echo ready\nwhile read -r verb tag rest; do\n"
                                        "  echo \"999 timeout\"\n  echo \"$tag reply 127.0.0.1 1500 64 -\"\ndone\n"));
    ASSERT_TRUE(helper.Ready());
    // Run twice so that the second request must also skip its stale answer.
    for (int i = 0; i < 2; ++i) {
        const auto answer = helper.Echo(Loopback(500));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->outcome, probe_protocol::Outcome::Reply);
        EXPECT_EQ(answer->microseconds, 1500u);
    }
}

// Waits up to 5 s for the answers to `tags`, as a network's poll would.
std::map<uint32_t, probe_protocol::Answer> AnswersTo(ProbeHelper& helper, const std::vector<uint32_t>& tags)
{
    std::map<uint32_t, probe_protocol::Answer> answers;
    QElapsedTimer timer;
    timer.start();
    while (answers.size() < tags.size() && timer.elapsed() < 5000) {
        pollfd p{helper.AnswerFd(), POLLIN, 0};
        poll(&p, 1, 50);
        if (!helper.ReadAnswers()) break;
        for (const uint32_t tag : tags)
            if (auto answer = helper.TakeAnswer(tag)) answers.emplace(tag, *answer);
    }
    return answers;
}

TEST_F(ProbeHelperClient, ManyRequestsAreOutstandingAndTheirAnswersComeInAnyOrder)
{
    // Reads four requests, then answers them last first, each with its tag
    // times 100 as its round trip; a fifth, forgotten, is answered too.
    ProbeHelper helper(Script("helper", "echo ready\n"
                                        "for i in 1 2 3 4 5; do read -r verb tag rest; eval t$i=$tag; done\n"
                                        "for t in $t5 $t4 $t3 $t2 $t1; do echo \"$t reply 127.0.0.1 ${t}00 64 -\"; done\n"
                                        "/bin/cat >/dev/null\n"));
    ASSERT_TRUE(helper.Ready());
    std::vector<uint32_t> tags;
    for (int i = 0; i < 5; ++i) {
        // All five are submitted before any answer is read, so they are outstanding at once.
        const auto tag = helper.Submit(Loopback(500));
        ASSERT_TRUE(tag);
        tags.push_back(*tag);
    }
    EXPECT_EQ(std::set<uint32_t>(tags.begin(), tags.end()).size(), 5u) << "each request has a tag of its own";
    // A forgotten tag is never handed out, neither before its answer arrives nor after.
    helper.Forget(tags.front());
    EXPECT_FALSE(helper.TakeAnswer(tags.front()));
    const auto answers = AnswersTo(helper, tags);
    EXPECT_FALSE(answers.contains(tags.front()));
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& [tag, answer] : answers) {
        EXPECT_EQ(answer.tag, tag);
        // The script writes each round trip as the tag followed by "00", that is the tag times
        // 100.
        EXPECT_EQ(answer.microseconds, tag * 100);
    }
    // Taken once only.
    EXPECT_FALSE(helper.TakeAnswer(tags.back()));
    // The helper is still running: `cat` keeps its input open.
    EXPECT_NE(helper.pid(), 0);
}

TEST_F(ProbeHelperClient, AHelperThatEndsDropsWhatWasOutstandingAndTheNextRequestStartsItAgain)
{
    // The script greets, reads one request and exits without answering.
    ProbeHelper helper(Script("helper", "echo ready\nread -r line\n"));
    ASSERT_TRUE(helper.Ready());
    const pid_t first = helper.pid();
    const auto tag = helper.Submit(Loopback(500));
    ASSERT_TRUE(tag);
    // The request gets no answer. Once the helper's end is read, it has no process id and no
    // answer descriptor.
    EXPECT_TRUE(AnswersTo(helper, {*tag}).empty());
    EXPECT_EQ(helper.pid(), 0);
    EXPECT_EQ(helper.AnswerFd(), -1);
    // Submitting again starts a new process, with an id different from the first.
    ASSERT_TRUE(helper.Submit(Loopback(500)));
    EXPECT_NE(helper.pid(), 0);
    EXPECT_NE(helper.pid(), first);
}

TEST_F(ProbeHelperClient, ASilentStuckOrDeadHelperEndsTheCallInTime)
{
    // "never greets" must be found not ready. "never answers" makes one echo with a 1 ms timeout
    // come back empty. "closes its input" makes three echoes write to a closed pipe.
    const struct {
        const char* name;
        QByteArray body;
        int echoes;
    } cases[] = {
        {"never greets", "exec /bin/sleep 30\n", 0},
        {"never answers", "echo ready\nexec /bin/sleep 30\n", 1},
        {"closes its input at once", "exec 0<&-\necho ready\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeHelper helper(Script(c.name, c.body));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(helper.Ready(), c.echoes > 0);
        // Writing to a helper that is gone must not raise SIGPIPE in this process.
        for (int i = 0; i < c.echoes; ++i) EXPECT_FALSE(helper.Echo(Loopback(1)));
        EXPECT_EQ(helper.pid(), 0);
        // Both sleeping scripts run for 30 s, so staying under 10 s shows the calls return without
        // waiting for the script to finish.
        EXPECT_LT(timer.elapsed(), 10000);
    }
}

}  // namespace
