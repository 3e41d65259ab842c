#pragma once
// IPv6 addresses as text: what a user may type, and the one canonical form
// (RFC 5952) that every address is shown in.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Ipv6Bytes = std::array<uint8_t, 16>;

struct Ipv6Address {
    Ipv6Bytes bytes{};
    uint32_t scopeId = 0;   // interface index of a link-local address, else 0
    std::string scopeName;  // that interface's name, as shown after '%'

    bool operator==(const Ipv6Address&) const = default;
};

// Compressed or full hexadecimal groups, an IPv4 tail ("::ffff:192.0.2.1"),
// inside brackets or not, and for link-local addresses a zone ("fe80::1%eth0",
// an interface of this machine by name or index). Nothing for anything else,
// IPv4 dotted text included.
std::optional<Ipv6Address> ParseIpv6Text(std::string_view text);

// Lower-case hexadecimal without leading zeros; the longest run of two or more
// zero groups (the first of equal runs) as "::"; an IPv4-mapped address with
// its IPv4 tail in dots; then "%zone" when there is one.
std::string FormatIpv6(const Ipv6Address& address);
std::string FormatIpv6(const Ipv6Bytes& bytes);

// The IPv4 address (network byte order) that an IPv4-mapped address
// (::ffff:a.b.c.d) stands for; nothing for any other address.
std::optional<uint32_t> MappedIpv4(const Ipv6Bytes& bytes);

// True when the text reads as an IPv6 address (ParseIpv6Text accepts it).
bool IsIpv6Text(std::string_view text);

}  // namespace platform
