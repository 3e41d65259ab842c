#pragma once
// The ICMP errors that the kernel queues on a socket with IP_RECVERR
// on: ping sockets and UDP probe sockets learn of time-exceeded and
// unreachable answers this way, without any privilege.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

struct QueuedIcmpError {
    uint8_t type;
    uint8_t code;
    uint32_t offender;  // the host that sent the error, network byte order
};

// The ICMP error one control message of an error-queue entry reports; nothing
// for any other control message or for an error that came from no ICMP message.
std::optional<QueuedIcmpError> IcmpErrorIn(const cmsghdr& control);

// The same for IPv6 sockets (IPV6_RECVERR): an ICMPv6 error and its sender.
struct QueuedIcmp6Error {
    uint8_t type;
    uint8_t code;
    std::array<uint8_t, 16> offender;
};

std::optional<QueuedIcmp6Error> Icmp6ErrorIn(const cmsghdr& control);

}  // namespace platform
