/*
 * Decodes one control message of an error-queue entry into the ICMP or ICMPv6 error it reports.
 * Each function checks the level, type and length, then copies out the sock_extended_err. It drops
 * errors that did not come from ICMP, then copies the offender address that follows the error in
 * the same payload.
 */
#include "platform/net/error_queue.h"

// netinet/in.h must come before the kernel's errqueue header.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/errqueue.h>

#include <cstring>

namespace platform {

std::optional<QueuedIcmpError> IcmpErrorIn(const cmsghdr& control)
{
    // The length must cover both the error struct and the offender sockaddr that the kernel places
    // right after it.
    if (control.cmsg_level != SOL_IP || control.cmsg_type != IP_RECVERR ||
        control.cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in)))
        return std::nullopt;
    const auto* data = CMSG_DATA(const_cast<cmsghdr*>(&control));
    sock_extended_err error;
    // memcpy is used because CMSG_DATA need not be aligned for these structs.
    std::memcpy(&error, data, sizeof error);
    if (error.ee_origin != SO_EE_ORIGIN_ICMP) return std::nullopt;
    sockaddr_in offender;
    std::memcpy(&offender, data + sizeof error, sizeof offender);
    return QueuedIcmpError{error.ee_type, error.ee_code, offender.sin_addr.s_addr};
}

std::optional<QueuedIcmp6Error> Icmp6ErrorIn(const cmsghdr& control)
{
    if (control.cmsg_level != SOL_IPV6 || control.cmsg_type != IPV6_RECVERR ||
        control.cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in6)))
        return std::nullopt;
    const auto* data = CMSG_DATA(const_cast<cmsghdr*>(&control));
    sock_extended_err error;
    std::memcpy(&error, data, sizeof error);
    if (error.ee_origin != SO_EE_ORIGIN_ICMP6) return std::nullopt;
    sockaddr_in6 offender;
    std::memcpy(&offender, data + sizeof error, sizeof offender);
    QueuedIcmp6Error result{error.ee_type, error.ee_code, {}};
    std::memcpy(result.offender.data(), &offender.sin6_addr, result.offender.size());
    return result;
}

}  // namespace platform
