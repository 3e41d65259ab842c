/*
 * Opens the ICMP raw socket and then the ICMPv6 one, each with its echo filter attached and
 * nanosecond receive stamps on, plus hop limits for ICMPv6. When the helper cannot serve, it names
 * the reason for the "unavailable" greeting.
 */
#include "helper/raw_sockets.h"

#include "helper/echo_filter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace helper {

namespace {

bool SetFlag(int fd, int level, int option)
{
    const int on = 1;
    return setsockopt(fd, level, option, &on, sizeof on) == 0;
}

// The socket with its filter and options, or -1 (errno tells why).
int OpenFiltered(int family, int protocol, const std::vector<sock_filter>& program)
{
    const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    const bool ready = echo_filter::Attach(fd, program) && SetFlag(fd, SOL_SOCKET, SO_TIMESTAMPNS) &&
                       (family != AF_INET6 || SetFlag(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT));
    if (ready) return fd;
    close(fd);
    // Set after close, which may change errno, so the caller can tell a filter or option failure
    // from socket() itself failing.
    errno = EPROTO;
    return -1;
}

}  // namespace

OpenedSockets OpenRawSockets(uint16_t echoId)
{
    OpenedSockets opened;
    opened.sockets.echoId = echoId;
    opened.sockets.icmp = OpenFiltered(AF_INET, IPPROTO_ICMP, echo_filter::Icmp4Program(echoId));
    if (opened.sockets.icmp < 0) {
        opened.refusal = errno == EPERM || errno == EACCES ? "no-cap-net-raw"
                         : errno == EPROTO                 ? "cannot-filter"
                                                           : "no-raw-socket";
        return opened;
    }
    opened.sockets.icmp6 = OpenFiltered(AF_INET6, IPPROTO_ICMPV6, echo_filter::Icmp6Program(echoId));
    // A failed ICMPv6 socket() is no refusal: icmp6 stays -1 and only IPv4 is served. An IPv4
    // failure above returns before ICMPv6 is tried.
    if (opened.sockets.icmp6 < 0 && errno == EPROTO) opened.refusal = "cannot-filter";
    return opened;
}

}  // namespace helper
