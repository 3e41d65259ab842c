#pragma once
// What the socket probe networks (UDP datagrams, TCP connections) share: the
// target as a socket address, the options every probe socket sets, and the
// ICMP error an error-queue entry reports.

#include "platform/net/echo_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

namespace tracing {

// A port of the target, and its address as ICMP senders are compared with it.
struct Destination {
    sockaddr_storage record{};
    socklen_t length = 0;
    bool ipv6 = false;

    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&record); }
    std::span<const uint8_t> HostBytes() const;
    // True when an error-queue entry's destination (its msg_name) is this one.
    bool IsQuotedIn(const sockaddr_storage& quoted, socklen_t length) const;
    // True when an ICMP sender (the first 4 bytes for IPv4) is the target itself.
    bool IsHost(const std::array<uint8_t, 16>& sender) const;
};

// Port `port` of `text` (dotted IPv4, or IPv6 text with an optional %zone; an
// IPv4-mapped IPv6 address is an IPv4 destination); nothing for other text.
std::optional<Destination> DestinationOf(const std::string& text, uint16_t port);

bool SetOption(int fd, int level, int name, int value);
bool SetHopLimit(int fd, bool ipv6, int ttl);
// IP_RECVERR or IPV6_RECVERR, and kernel receive stamps (SO_TIMESTAMPNS).
bool SetErrorQueueAndStamps(int fd, bool ipv6);

// An ICMP error as its error-queue entry reports it.
struct QueuedError {
    uint8_t type = 0;
    uint8_t code = 0;
    std::array<uint8_t, 16> offender{};  // the first 4 bytes for IPv4
    std::optional<timespec> stamp;
};
std::optional<QueuedError> ErrorIn(msghdr& message, bool ipv6);

}  // namespace tracing
