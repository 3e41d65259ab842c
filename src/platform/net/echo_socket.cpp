/*
 * Socket helpers that the ICMP and UDP probes share. A probe reads both clocks as it sends. After
 * ReceiveOne reads a reply, ReceiveStampIn takes the kernel stamp from a control message, and
 * ArrivalRoundTripSince turns the two clock readings and the stamp into a round trip through
 * AnswerRoundTripMs.
 */
#include "platform/net/echo_socket.h"

#include "platform/net/packet6.h"
#include "platform/net/round_trip.h"

#include <netinet/icmp6.h>
#include <sys/socket.h>

#include <algorithm>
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

void SetOption(int fd, int level, int name, int value)
{
    setsockopt(fd, level, name, &value, sizeof value);
}

void FilterRawIcmp6Socket(int fd)
{
    icmp6_filter filter;
    // The filter starts by blocking every type, so any ICMPv6 type not passed below, such as
    // neighbour discovery, never reaches the socket.
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (const uint8_t type : {packet::kIcmp6EchoReply, packet::kIcmp6TimeExceeded,
                               packet::kIcmp6DestinationUnreachable, packet::kIcmp6PacketTooBig})
        ICMP6_FILTER_SETPASS(type, &filter);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

std::string HelperFailureText(const std::optional<probe_protocol::Answer>& answer)
{
    if (!answer) return "The helper hopscan-probe did not answer.";
    // The helper's reason is a short word; anything else is not shown.
    const std::string& reason = answer->reason;
    // Only 1 to 32 characters of lower-case letters, digits and hyphens pass: "rate-limited" is
    // shown, while "Bad reason!" becomes "no reason given".
    const bool plainWord =
        !reason.empty() && reason.size() <= 32 && std::all_of(reason.begin(), reason.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    return "The helper hopscan-probe could not send the echo (" + (plainWord ? reason : "no reason given") + ").";
}

SendTimes ReadClocksAtSend()
{
    const timespec real = Now(CLOCK_REALTIME);
    return {real, Now(CLOCK_MONOTONIC)};
}

std::optional<double> ArrivalRoundTripSince(const SendTimes& sent, const std::optional<timespec>& receivedAt)
{
    const SendTimes now = ReadClocksAtSend();
    std::optional<double> stampedMs;
    double stampAgeMs = 0;
    if (receivedAt) {
        // The stamp is on the real-time clock, so it is compared with the real-time reading taken
        // at send. For example, sent at 1000 ms, stamped at 1012 and read at 1030 gives a stamped
        // time of 12 and an age of 18.
        stampedMs = Milliseconds(*receivedAt) - Milliseconds(sent.real);
        stampAgeMs = Milliseconds(now.real) - Milliseconds(*receivedAt);
    }
    return AnswerRoundTripMs(Milliseconds(now.mono) - Milliseconds(sent.mono), stampedMs, stampAgeMs);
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
    // MSG_DONTWAIT makes an empty queue fail at once instead of blocking, which gives nothing.
    const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT | (errorQueue ? MSG_ERRQUEUE : 0));
    if (size < 0) return std::nullopt;
    // io lives on this stack frame, so the pointer to it is cleared before message is handed back.
    message.msg_iov = nullptr;  // `io` ends here
    message.msg_iovlen = 0;
    return std::min(size_t(size), data.size());
}

std::optional<timespec> ReceiveStampIn(const cmsghdr& control)
{
    // The length check makes sure a whole timespec follows the header before it is copied out.
    if (control.cmsg_level != SOL_SOCKET || control.cmsg_type != SCM_TIMESTAMPNS ||
        control.cmsg_len < CMSG_LEN(sizeof(timespec)))
        return std::nullopt;
    timespec t;
    std::memcpy(&t, CMSG_DATA(&control), sizeof t);
    return t;
}

}  // namespace icmp
