/*
 * Turns address text into the target's socket address and compares error-queue entries and ICMP
 * senders with it. It also sets the hop limit, error-queue and receive-stamp options on a probe
 * socket, and pulls an ICMP error with its kernel stamp out of a received message's control data.
 * DestinationOf fills record as sockaddr_in or sockaddr_in6 and sets ipv6 to match. Every other
 * method reads record by that flag, so the two must agree.
 */
#include "tracing/probe_sockets.h"

#include "platform/net/error_queue.h"
#include "platform/net/ipv6_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tracing {

std::span<const uint8_t> Destination::HostBytes() const
{
    // The span points into record, so it is only valid while this Destination lives.
    if (ipv6) return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(record).sin6_addr), 16};
    return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(record).sin_addr), 4};
}

bool Destination::IsQuotedIn(const sockaddr_storage& quoted, socklen_t quotedLength) const
{
    if (ipv6) {
        const auto& entry = reinterpret_cast<const sockaddr_in6&>(quoted);
        const auto& target = reinterpret_cast<const sockaddr_in6&>(record);
        // The length check makes sure the quoted name holds a whole address of this family before
        // its fields are compared. The port must match too, so an entry for another port of the
        // same host is not taken.
        return quotedLength >= sizeof entry && entry.sin6_family == AF_INET6 && entry.sin6_port == target.sin6_port &&
               std::memcmp(&entry.sin6_addr, &target.sin6_addr, 16) == 0;
    }
    const auto& entry = reinterpret_cast<const sockaddr_in&>(quoted);
    const auto& target = reinterpret_cast<const sockaddr_in&>(record);
    return quotedLength >= sizeof entry && entry.sin_family == AF_INET && entry.sin_port == target.sin_port &&
           entry.sin_addr.s_addr == target.sin_addr.s_addr;
}

bool Destination::IsHost(const std::array<uint8_t, 16>& sender) const
{
    const std::span<const uint8_t> host = HostBytes();
    // For IPv4 only the first four sender bytes are compared; the rest of the array is ignored.
    return std::equal(host.begin(), host.end(), sender.begin());
}

std::optional<Destination> DestinationOf(const std::string& text, uint16_t port)
{
    Destination destination;
    std::optional<uint32_t> ipv4;
    in_addr dotted{};
    // Dotted IPv4 is tried first; IPv6 text is parsed only when that fails.
    if (inet_pton(AF_INET, text.c_str(), &dotted) == 1) ipv4 = dotted.s_addr;
    const std::optional<platform::Ipv6Address> ipv6 = ipv4 ? std::nullopt : platform::ParseIpv6Text(text);
    // A mapped IPv6 address becomes an IPv4 destination; other IPv6 addresses leave ipv4 empty.
    if (ipv6) ipv4 = platform::MappedIpv4(ipv6->bytes);
    if (ipv4) {
        auto& record = reinterpret_cast<sockaddr_in&>(destination.record);
        record.sin_family = AF_INET;
        record.sin_port = htons(port);
        record.sin_addr.s_addr = *ipv4;
        destination.length = sizeof record;
        return destination;
    }
    // Neither form parsed: no destination.
    if (!ipv6) return std::nullopt;
    auto& record = reinterpret_cast<sockaddr_in6&>(destination.record);
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port);
    std::memcpy(&record.sin6_addr, ipv6->bytes.data(), 16);
    // The %zone of the text becomes the scope id, which a link-local address needs to pick its
    // interface.
    record.sin6_scope_id = ipv6->scopeId;
    destination.length = sizeof record;
    destination.ipv6 = true;
    return destination;
}

bool SetOption(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool SetHopLimit(int fd, bool ipv6, int ttl)
{
    return ipv6 ? SetOption(fd, SOL_IPV6, IPV6_UNICAST_HOPS, ttl) : SetOption(fd, SOL_IP, IP_TTL, ttl);
}

bool SetErrorQueueAndStamps(int fd, bool ipv6)
{
    // Because of the &&, the stamp option is not set when the RECVERR option fails, and the call
    // then returns false.
    return (ipv6 ? SetOption(fd, SOL_IPV6, IPV6_RECVERR, 1) : SetOption(fd, SOL_IP, IP_RECVERR, 1)) &&
           SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

std::optional<QueuedError> ErrorIn(msghdr& message, bool ipv6)
{
    std::optional<QueuedError> error;
    std::optional<timespec> stamp;
    // Every control message is scanned, so a later error or stamp replaces an earlier one, and
    // they may come in either order.
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (const auto at = icmp::ReceiveStampIn(*control)) stamp = at;
        if (ipv6) {
            if (const auto icmp6 = platform::Icmp6ErrorIn(*control))
                error = QueuedError{icmp6->type, icmp6->code, icmp6->offender, {}};
        } else if (const auto icmp4 = platform::IcmpErrorIn(*control)) {
            error = QueuedError{icmp4->type, icmp4->code, {}, {}};
            // Only four bytes are copied for IPv4; the other twelve stay zero, matching IsHost and
            // AnswerAddressText, which read four.
            std::memcpy(error->offender.data(), &icmp4->offender, 4);
        }
    }
    // An error without a stamp keeps stamp empty; a stamp without an error gives nothing.
    if (error) error->stamp = stamp;
    return error;
}

}  // namespace tracing
