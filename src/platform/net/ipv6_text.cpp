/*
 * Parses typed IPv6 text into bytes plus an optional zone, and formats bytes in the compressed
 * canonical form. Parsing strips brackets and a '%zone', and inet_pton reads the address. A zone
 * is accepted only on a link-local address and only when it names an interface of this machine.
 * Formatting splits the bytes into eight groups, writes the longest zero run as "::", and writes
 * an IPv4-mapped tail in dots.
 */
#include "platform/net/ipv6_text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

bool IsLinkLocal(const Ipv6Bytes& bytes)
{
    // This tests for fe80::/10: a first byte of 0xfe and 10 as the top two bits of the second
    // byte, so 0xfe80 through 0xfebf match.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IsIpv4Mapped(const Ipv6Bytes& bytes)
{
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
           bytes[10] == 0xff && bytes[11] == 0xff;
}

// The interface a zone names (by name, or by index given as digits).
std::optional<std::pair<uint32_t, std::string>> ZoneOf(std::string_view zone)
{
    if (zone.empty() || zone.size() >= IF_NAMESIZE) return std::nullopt;
    const std::string text(zone);
    // A name is tried first, so an interface whose name is all digits wins over the same digits
    // read as an index.
    if (const unsigned index = if_nametoindex(text.c_str())) return std::pair{uint32_t(index), text};
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    char name[IF_NAMESIZE] = {};
    const unsigned long index = std::stoul(text);  // at most 15 digits: no overflow
    if (index > UINT32_MAX || !if_indextoname(unsigned(index), name)) return std::nullopt;
    return std::pair{uint32_t(index), std::string(name)};
}

struct ZeroRun {
    int start = -1;
    int length = 0;
};

ZeroRun LongestZeroRun(const std::array<uint16_t, 8>& groups)
{
    // On a tie the earlier run is kept, because only a strictly longer run replaces best. For
    // example, groups 1,0,0,2,0,0,3,4 give start 1, length 2.
    ZeroRun best, current;
    for (int i = 0; i < 8; ++i) {
        if (groups[size_t(i)] != 0) {
            current = {};
            continue;
        }
        if (current.start < 0) current.start = i;
        ++current.length;
        if (current.length > best.length) best = current;
    }
    // A lone zero group is written as 0, not as "::". A start of -1 never equals a loop index, so
    // no run is compressed.
    return best.length >= 2 ? best : ZeroRun{};
}

}  // namespace

std::optional<Ipv6Address> ParseIpv6Text(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::string_view zone;
    if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (zone.empty()) return std::nullopt;
    }
    // INET6_ADDRSTRLEN bounds the longest valid address text, so longer input is refused before it
    // is copied.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    Ipv6Address address;
    if (inet_pton(AF_INET6, std::string(text).c_str(), address.bytes.data()) != 1) return std::nullopt;
    if (!zone.empty()) {
        // A zone says which link a link-local address lives on; elsewhere it means nothing.
        if (!IsLinkLocal(address.bytes)) return std::nullopt;
        const auto interface = ZoneOf(zone);
        if (!interface) return std::nullopt;
        address.scopeId = interface->first;
        address.scopeName = interface->second;
    }
    return address;
}

std::string FormatIpv6(const Ipv6Bytes& bytes)
{
    std::array<uint16_t, 8> groups;
    for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    const bool mappedIpv4 = IsIpv4Mapped(bytes);
    const int hexGroups = mappedIpv4 ? 6 : 8;
    const ZeroRun run = LongestZeroRun(groups);

    std::string text;
    char piece[8];
    for (int i = 0; i < hexGroups; ++i) {
        if (i == run.start) {
            text += "::";
            // This skips the rest of the run, and the loop's ++i lands on the group after it. For
            // example, 2001:db8:0:0:0:0:0:1 becomes 2001:db8::1.
            i += run.length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(piece, sizeof piece, "%x", groups[size_t(i)]);
        text += piece;
    }
    if (mappedIpv4) {
        if (text.back() != ':') text += ':';
        text += std::to_string(bytes[12]) + '.' + std::to_string(bytes[13]) + '.' + std::to_string(bytes[14]) + '.' + std::to_string(bytes[15]);
    }
    return text;
}

std::string FormatIpv6(const Ipv6Address& address)
{
    std::string text = FormatIpv6(address.bytes);
    if (!address.scopeName.empty()) text += '%' + address.scopeName;
    return text;
}

std::optional<uint32_t> MappedIpv4(const Ipv6Bytes& bytes)
{
    if (!IsIpv4Mapped(bytes)) return std::nullopt;
    uint32_t address;
    // Bytes 12 to 15 are copied as they stand, so the result stays in network byte order.
    std::memcpy(&address, bytes.data() + 12, sizeof address);
    return address;
}

bool IsIpv6Text(std::string_view text)
{
    return ParseIpv6Text(text).has_value();
}

}  // namespace platform
