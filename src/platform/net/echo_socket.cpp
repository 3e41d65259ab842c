#include "platform/net/echo_socket.h"

#include "platform/net/icmp.h"
#include "platform/net/packet6.h"
#include "platform/net/probe_helper.h"
#include "platform/net/round_trip.h"

#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace icmp {

namespace {

double Milliseconds(const timespec& t)
{
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

timespec Now(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t;
}

}  // namespace

EchoSocket OpenEchoSocket(int family, int protocol)
{
    EchoSocket socket;
    socket.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (socket.fd < 0) socket.viaHelper = probe_helper::Shared().Ready();
    if (socket.fd < 0 && !socket.viaHelper) {
        socket.fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
        socket.raw = true;
    }
    return socket;
}

void SetOption(int fd, int level, int name, int value)
{
    setsockopt(fd, level, name, &value, sizeof value);
}

void FilterRawIcmp6Socket(int fd)
{
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (const uint8_t type : {packet::kIcmp6EchoReply, packet::kIcmp6TimeExceeded,
                               packet::kIcmp6DestinationUnreachable, packet::kIcmp6PacketTooBig})
        ICMP6_FILTER_SETPASS(type, &filter);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

void NoteSendFailure(int error)
{
    NoteEchoFailure(QStringLiteral("Could not send the echo: %1.").arg(QString::fromLocal8Bit(std::strerror(error))));
}

void NoteNotSent(NotSent why)
{
    NoteEchoFailure(why == NotSent::TooLongForHelper
                        ? QStringLiteral("The echo's data is too long for the helper hopscan-probe.")
                        : QStringLiteral("No echo was sent: no such ICMP handle, or no data."));
}

QString HelperFailureText(const std::optional<probe_protocol::Answer>& answer)
{
    if (!answer) return QStringLiteral("The helper hopscan-probe did not answer.");
    // The helper's reason is a short word; anything else is not shown.
    const std::string& reason = answer->reason;
    const bool plainWord =
        !reason.empty() && reason.size() <= 32 && std::all_of(reason.begin(), reason.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    return QStringLiteral("The helper hopscan-probe could not send the echo (%1).")
        .arg(plainWord ? QString::fromLatin1(reason.c_str()) : QStringLiteral("no reason given"));
}

void NoteHelperFailure(const std::optional<probe_protocol::Answer>& answer)
{
    NoteEchoFailure(HelperFailureText(answer));
}

SendTimes ReadClocksAtSend()
{
    const timespec real = Now(CLOCK_REALTIME);
    return {real, Now(CLOCK_MONOTONIC)};
}

uint32_t RoundTripSince(const SendTimes& sent, const std::optional<timespec>& receivedAt)
{
    const double monotonicMs = Milliseconds(Now(CLOCK_MONOTONIC)) - Milliseconds(sent.mono);
    std::optional<double> stampedMs;
    if (receivedAt) stampedMs = Milliseconds(*receivedAt) - Milliseconds(sent.real);
    return RoundTripMilliseconds(monotonicMs, stampedMs);
}

double ArrivalRoundTripSince(const SendTimes& sent, const std::optional<timespec>& receivedAt)
{
    const SendTimes now = ReadClocksAtSend();
    std::optional<double> stampedMs;
    double stampAgeMs = 0;
    if (receivedAt) {
        stampedMs = Milliseconds(*receivedAt) - Milliseconds(sent.real);
        stampAgeMs = Milliseconds(now.real) - Milliseconds(*receivedAt);
    }
    return ArrivalRoundTripMs(Milliseconds(now.mono) - Milliseconds(sent.mono), stampedMs, stampAgeMs);
}

std::optional<size_t> ReceiveOne(int fd, bool errorQueue, std::span<uint8_t> data, void* name,
                                 socklen_t nameLength, std::span<uint8_t> control, msghdr& message)
{
    iovec io{data.data(), data.size()};
    message = {};
    message.msg_name = name;
    message.msg_namelen = nameLength;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT | (errorQueue ? MSG_ERRQUEUE : 0));
    if (size < 0) return std::nullopt;
    message.msg_iov = nullptr;  // `io` ends here
    message.msg_iovlen = 0;
    return std::min(size_t(size), data.size());
}

std::optional<timespec> ReceiveStampIn(const cmsghdr& control)
{
    if (control.cmsg_level != SOL_SOCKET || control.cmsg_type != SCM_TIMESTAMPNS ||
        control.cmsg_len < CMSG_LEN(sizeof(timespec)))
        return std::nullopt;
    timespec t;
    std::memcpy(&t, CMSG_DATA(&control), sizeof t);
    return t;
}

std::optional<Pending> WaitForMessage(int fd, const SendTimes& sent, uint32_t timeoutMs)
{
    const double left = Milliseconds(sent.mono) + timeoutMs - Milliseconds(Now(CLOCK_MONOTONIC));
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(std::ceil(left))) <= 0) return Pending{false, false};
    return Pending{(p.revents & POLLERR) != 0, (p.revents & POLLIN) != 0};
}

}  // namespace icmp
