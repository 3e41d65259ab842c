// The TCP probe network on 127.0.0.1 and ::1, with no privilege: a listening
// port and a closed one (its RST) both answer as the target, the connection
// is reset at once rather than left open, probes in flight each get their own
// answer, and a forgotten probe's answer goes to nobody.

#include "tracing/tcp_network.h"

#include "loopback_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

using tracing::Answer;
using tracing::AnswerKind;
using tracing::ProbeNetwork;

// This TTL lets every probe reach the loopback target, and the tests look only at the target's
// answers.
constexpr int kTtl = 64;

// A TCP socket bound to a free port of the loopback address; listening or not (then the port refuses).
struct LoopbackPort {
    // Stays -1 if socket fails. port stays 0 unless bind, and listen when asked for, succeed; the
    // tests assert against that 0.
    int fd = -1;
    int port = 0;

    LoopbackPort(const Loopback& loopback, bool listening)
    {
        fd = socket(loopback.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage record{};
        socklen_t length = loopback.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        record.ss_family = sa_family_t(loopback.family);
        void* host = loopback.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(record).sin_addr)
                                                : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(record).sin6_addr);
        inet_pton(loopback.family, loopback.address, host);
        // The record has no port set, so bind takes a free one.
        if (bind(fd, reinterpret_cast<sockaddr*>(&record), length) != 0) return;
        // A port that is bound but not listening refuses connections with an RST.
        if (listening && listen(fd, 16) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length);
        port = ntohs(reinterpret_cast<sockaddr_in&>(record).sin_port);  // the same place in both families
    }
    ~LoopbackPort() { close(fd); }
};

// Each test runs once for each entry of kLoopbacks, which supplies a family and an address.
class TcpNetworkOnLoopback : public ::testing::TestWithParam<Loopback> {
protected:
    std::unique_ptr<ProbeNetwork> Open(int port)
    {
        std::string failure;
        // EXPECT rather than ASSERT because this helper returns a value; callers assert on the
        // pointer.
        std::unique_ptr<ProbeNetwork> network = tracing::OpenTcpNetwork(GetParam().address, port, failure);
        EXPECT_TRUE(network) << failure;
        return network;
    }

    // Calls Wait in 20 ms slices until `expected` distinct probes have answered or `withinMs` has
    // passed. Answers are keyed by probe, so a repeated answer overwrites the earlier one instead
    // of counting twice.
    static std::map<int, Answer> AnswersUntil(ProbeNetwork& network, size_t expected, int withinMs = 1000)
    {
        std::map<int, Answer> answers;
        QElapsedTimer clock;
        clock.start();
        while (answers.size() < expected && clock.elapsed() < withinMs)
            for (const Answer& answer : network.Wait(20)) answers[answer.probe] = answer;
        return answers;
    }
};

INSTANTIATE_TEST_SUITE_P(BothFamilies, TcpNetworkOnLoopback, ::testing::ValuesIn(kLoopbacks));

TEST_P(TcpNetworkOnLoopback, AListeningAndAClosedPortAreBothReachedInFlightTogether)
{
    const LoopbackPort listening(GetParam(), true);
    // The closed port's RST must count as Reached, just as the listening port's accept does.
    const LoopbackPort closed(GetParam(), false);
    ASSERT_NE(listening.port, 0);
    ASSERT_NE(closed.port, 0);
    for (const int port : {listening.port, closed.port}) {
        SCOPED_TRACE(port);
        const std::unique_ptr<ProbeNetwork> network = Open(port);
        ASSERT_TRUE(network);
        std::vector<int> probes;
        // All three probes are sent before any waiting, so they are in flight together.
        for (int i = 0; i < 3; ++i) probes.push_back(network->Send(kTtl).probe);
        const std::map<int, Answer> answers = AnswersUntil(*network, probes.size());
        ASSERT_EQ(answers.size(), probes.size());
        for (const int probe : probes) {
            ASSERT_TRUE(answers.count(probe)) << probe;
            const Answer& answer = answers.at(probe);
            EXPECT_EQ(answer.kind, AnswerKind::Reached);
            EXPECT_EQ(answer.from, GetParam().address);
            EXPECT_GT(answer.roundTripMs, 0);
            EXPECT_LT(answer.roundTripMs, 100);
            // Each probe is forgotten once its answer is checked.
            network->Forget(probe);
        }
    }
}

// A probe's connection is reset, not closed in order: the listener's side
// reads ECONNRESET, and nothing stays open on it.
TEST_P(TcpNetworkOnLoopback, TheTargetsConnectionIsResetAtOnce)
{
    const LoopbackPort listening(GetParam(), true);
    ASSERT_NE(listening.port, 0);
    const std::unique_ptr<ProbeNetwork> network = Open(listening.port);
    ASSERT_TRUE(network);
    const int probe = network->Send(kTtl).probe;
    // Waiting for the answer first means the handshake is done before accept is called.
    ASSERT_EQ(AnswersUntil(*network, 1).count(probe), 1u);
    const int accepted = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    pollfd readable{accepted, POLLIN, 0};
    // The poll result is ignored; recv's errno below decides the outcome.
    poll(&readable, 1, 1000);
    char byte;
    const ssize_t read = recv(accepted, &byte, 1, MSG_DONTWAIT);
    // errno is copied before close can overwrite it.
    const int error = errno;
    close(accepted);
    EXPECT_EQ(read, -1);
    EXPECT_EQ(error, ECONNRESET);
}

TEST_P(TcpNetworkOnLoopback, AForgottenProbesAnswerGoesToNobody)
{
    const LoopbackPort listening(GetParam(), true);
    ASSERT_NE(listening.port, 0);
    const std::unique_ptr<ProbeNetwork> network = Open(listening.port);
    ASSERT_TRUE(network);
    // The first probe is forgotten before the second is sent.
    const int forgotten = network->Send(kTtl).probe;
    network->Forget(forgotten);
    const int kept = network->Send(kTtl).probe;
    // Two answers are expected but only one may come, so the loop runs out its full 300 ms to give
    // the forgotten answer time to show up.
    const std::map<int, Answer> answers = AnswersUntil(*network, 2, 300);
    EXPECT_EQ(answers.count(forgotten), 0u);
    EXPECT_EQ(answers.count(kept), 1u);
}

TEST(TcpNetworkOpening, NeedsAPortAndAnAddress)
{
    // 0, -1 and 65536 lie just outside 1 to 65535, and the failure must name that range.
    for (const int port : {0, -1, 65536}) {
        std::string failure;
        EXPECT_FALSE(tracing::OpenTcpNetwork("127.0.0.1", port, failure)) << port;
        EXPECT_NE(failure.find("1 to 65535"), std::string::npos) << failure;
    }
    std::string failure;
    // A host name is refused even though it names the loopback, and the failure text is not empty.
    EXPECT_FALSE(tracing::OpenTcpNetwork("localhost", 80, failure));
    EXPECT_FALSE(failure.empty());
}

}  // namespace
