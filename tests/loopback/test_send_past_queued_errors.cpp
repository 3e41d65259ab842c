// A socket with IP_RECVERR (IPV6_RECVERR) that has an ICMP error queued fails
// its next send once with that error. The error answers an earlier datagram,
// so the echo and UDP sends read the queue and send again: on 127.0.0.1 and
// ::1, with a port-unreachable that a datagram to a closed port provokes.

#include "platform/error_queue.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct Family {
    const char* name;
    int domain;
    int level;
    int option;
};

const Family kFamilies[] = {{"IPv4", AF_INET, SOL_IP, IP_RECVERR}, {"IPv6", AF_INET6, SOL_IPV6, IPV6_RECVERR}};

// A UDP socket bound to the family's loopback address, and that address.
struct BoundSocket {
    int fd = -1;
    sockaddr_storage address{};
    ~BoundSocket()
    {
        if (fd >= 0) close(fd);
    }
};

void BindToLoopback(const Family& family, BoundSocket& bound)
{
    sockaddr_storage& address = bound.address;
    if (family.domain == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
    }
    bound.fd = socket(family.domain, SOCK_DGRAM, 0);
    socklen_t length = sizeof address;
    if (bound.fd < 0 || bind(bound.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        address.ss_family = AF_UNSPEC;
}

// The loopback address of the family, at a port nobody holds once this returns.
sockaddr_storage ClosedLoopbackPort(const Family& family)
{
    BoundSocket holder;
    BindToLoopback(family, holder);
    return holder.address;
}

class QueuedErrorSocket {
public:
    explicit QueuedErrorSocket(const Family& family) : fd_(socket(family.domain, SOCK_DGRAM, 0))
    {
        const int on = 1;
        setsockopt(fd_, family.level, family.option, &on, sizeof on);
    }
    ~QueuedErrorSocket() { close(fd_); }
    QueuedErrorSocket(const QueuedErrorSocket&) = delete;
    QueuedErrorSocket& operator=(const QueuedErrorSocket&) = delete;

    // Sends to the closed port and waits until its port-unreachable is queued.
    bool ProvokeQueuedError(const sockaddr_storage& closedPort)
    {
        if (::sendto(fd_, "x", 1, 0, reinterpret_cast<const sockaddr*>(&closedPort), sizeof closedPort) != 1)
            return false;
        pollfd p{fd_, 0, 0};
        return poll(&p, 1, 2000) == 1 && (p.revents & POLLERR);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

bool ErrorQueueEmpty(int fd)
{
    char buffer[64];
    return recv(fd, buffer, sizeof buffer, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(SendPastQueuedErrors, AnErrorForAnEarlierDatagramDoesNotStopTheNext)
{
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const sockaddr_storage closedPort = ClosedLoopbackPort(family);
        if (closedPort.ss_family == AF_UNSPEC) {
            EXPECT_EQ(family.domain, AF_INET6) << "no IPv4 loopback";
            continue;  // a machine without ::1
        }
        const auto* to = reinterpret_cast<const sockaddr*>(&closedPort);
        QueuedErrorSocket plain(family), mended(family);
        ASSERT_TRUE(plain.ProvokeQueuedError(closedPort));
        ASSERT_TRUE(mended.ProvokeQueuedError(closedPort));

        // The kernel's way: a plain send fails with the queued error.
        EXPECT_EQ(::sendto(plain.fd(), "y", 1, 0, to, sizeof closedPort), -1);
        EXPECT_EQ(errno, ECONNREFUSED);

        BoundSocket receiver;
        BindToLoopback(family, receiver);
        const auto* open = reinterpret_cast<const sockaddr*>(&receiver.address);
        EXPECT_EQ(platform::SendPastQueuedErrors(mended.fd(), "y", 1, open, sizeof receiver.address), 1);
        EXPECT_TRUE(ErrorQueueEmpty(mended.fd()));
        char received = 0;
        EXPECT_EQ(recv(receiver.fd, &received, 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(received, 'y');
    }
}

// A send that fails for a reason of its own fails, with its errno, even where
// an error was queued.
TEST(SendPastQueuedErrors, ASendThatCannotGoOutStillFails)
{
    const Family& ipv4 = kFamilies[0];
    const sockaddr_storage closedPort = ClosedLoopbackPort(ipv4);
    QueuedErrorSocket socket(ipv4);
    ASSERT_TRUE(socket.ProvokeQueuedError(closedPort));
    const std::vector<char> tooLong(70000, 'z');
    EXPECT_EQ(platform::SendPastQueuedErrors(socket.fd(), tooLong.data(), tooLong.size(),
                                             reinterpret_cast<const sockaddr*>(&closedPort), sizeof closedPort),
              -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

}  // namespace
