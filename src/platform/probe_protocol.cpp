/*
 * Parses and formats the text lines of the request and answer protocol, in which fields are
 * separated by single spaces. A request is "echo" or "echo6", followed by a tag, a destination, a
 * TTL, a timeout and a hex payload; an echo6 request may add a zone, and either kind may add a
 * trailing "sum=" checksum. An answer is a tag followed by an outcome word and its fields. Every
 * number must be canonical decimal within a limit and hex must be lowercase, so each value has one
 * accepted spelling and FormatRequest output passes ParseRequest. A refused request returns a
 * reason word together with the tag when it could be read, so the refusal can still be matched to
 * its request.
 */
#include "platform/probe_protocol.h"

#include <algorithm>
#include <ctime>
#include <string_view>

namespace probe_protocol {

namespace {

using Text = std::string_view;

// Every space ends a field, so two spaces in a row give an empty field. An empty line gives one
// empty field, which means fields[0] always exists; both parsers rely on that.
std::vector<Text> Fields(Text line)
{
    std::vector<Text> fields;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space == Text::npos ? Text::npos : space - start));
        if (space == Text::npos) return fields;
        start = space + 1;
    }
}

// A decimal without sign or leading zeros, at most `limit`.
std::optional<uint32_t> Decimal(Text text, uint32_t limit)
{
    // At most 10 digits always fit in uint64_t, so the loop cannot overflow. "0" is accepted but
    // "01" is refused.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value > limit) return std::nullopt;
    return uint32_t(value);
}

std::optional<uint32_t> Address(Text text)
{
    const auto parts = [&] {
        std::vector<Text> out;
        size_t start = 0;
        for (;;) {
            const size_t dot = text.find('.', start);
            out.push_back(text.substr(start, dot == Text::npos ? Text::npos : dot - start));
            if (dot == Text::npos) return out;
            start = dot + 1;
        }
    }();
    // "1.2.3" and "1.2.3.4.5" are refused, and an empty part such as in "1..2.3" fails in Decimal.
    if (parts.size() != 4) return std::nullopt;
    uint8_t bytes[4];
    for (size_t i = 0; i < 4; ++i) {
        const auto value = Decimal(parts[i], 255);
        if (!value) return std::nullopt;
        bytes[i] = uint8_t(*value);
    }
    // Network byte order in memory: the first number is the first byte.
    uint32_t address = 0;
    for (int i = 3; i >= 0; --i) address = (address << 8) | bytes[i];
    return address;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    // Only lowercase digits are accepted, which keeps each byte string's text form unique.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::vector<uint8_t>> Hex(Text text, size_t maxBytes)
{
    // "-" stands for no bytes; empty text and odd lengths are refused. For example, "0aff" gives
    // {0x0a, 0xff}.
    if (text == "-") return std::vector<uint8_t>{};
    if (text.empty() || text.size() % 2 || text.size() / 2 > maxBytes) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

std::string HexText(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty()) return "-";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

using Ipv6Bytes = std::array<uint8_t, 16>;

// 32 lowercase hex digits.
std::optional<Ipv6Bytes> Address6(Text text)
{
    // The length check comes first because Hex would also accept "-".
    if (text.size() != 32) return std::nullopt;
    const auto bytes = Hex(text, 16);
    if (!bytes) return std::nullopt;
    Ipv6Bytes address{};
    std::copy(bytes->begin(), bytes->end(), address.begin());
    return address;
}

std::string Address6Text(const Ipv6Bytes& address)
{
    return HexText({address.begin(), address.end()});
}

std::string AddressText(uint32_t address)
{
    // This reads the bytes in memory order, the reverse of how Address packs them, so the two
    // round-trip on the same host.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
}

uint8_t FirstByte(uint32_t address)
{
    return *reinterpret_cast<const uint8_t*>(&address);
}

constexpr Text kChecksumMark = "sum=";

// "sum=" and four lowercase hex digits, never ffff, which no sum gives.
std::optional<uint16_t> Checksum(Text text)
{
    if (!text.starts_with(kChecksumMark) || text.size() != kChecksumMark.size() + 4) return std::nullopt;
    const auto bytes = Hex(text.substr(kChecksumMark.size()), 2);
    if (!bytes) return std::nullopt;
    const uint16_t checksum = uint16_t((*bytes)[0] << 8 | (*bytes)[1]);
    if (checksum == 0xffff) return std::nullopt;
    return checksum;
}

std::string ChecksumText(uint16_t checksum)
{
    return std::string(kChecksumMark) + HexText({uint8_t(checksum >> 8), uint8_t(checksum)});
}

ParsedRequest Refuse(uint32_t tag, std::string reason)
{
    // The tag is kept even though there is no request, so the refusal can be answered under it. It
    // is 0 while the tag itself is unknown.
    return {std::nullopt, tag, std::move(reason)};
}

}  // namespace

bool IsUnicast(uint32_t address)
{
    const uint8_t first = FirstByte(address);
    // A first byte of 0, or of 224 and above (multicast and the ranges beyond), is refused.
    return first != 0 && first < 224 && address != 0xffffffffu;
}

bool IsUnicast6(const Ipv6Bytes& address)
{
    const bool unspecified = std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
    // The all-zero unspecified address and the ff multicast range are refused.
    return !unspecified && address[0] != 0xff;
}

bool IsLinkLocal6(const Ipv6Bytes& address)
{
    // This tests for fe80::/10: the first byte is fe and the top two bits of the second byte are
    // 10.
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

ParsedRequest ParseRequest(std::span<const uint8_t> line)
{
    // The length is checked before the line is split, which bounds the work done on any input.
    if (line.size() > kMaxRequestLine) return Refuse(0, "too-long");
    const Text text(reinterpret_cast<const char*>(line.data()), line.size());
    auto fields = Fields(text);
    const bool ipv6 = fields[0] == "echo6";
    if (fields[0] != "echo" && !ipv6) return Refuse(0, "unknown-request");
    const auto tag = fields.size() > 1 ? Decimal(fields[1], UINT32_MAX) : std::nullopt;
    if (!tag || *tag == 0) return Refuse(0, "bad-tag");
    // The flow's checksum is the last field when there is one.
    std::optional<uint16_t> checksum;
    if (fields.size() > 6 && fields.back().starts_with(kChecksumMark)) {
        checksum = Checksum(fields.back());
        if (!checksum) return Refuse(*tag, "bad-sum");
        fields.pop_back();
    }
    // Only echo6 may carry a seventh field, the zone; an IPv4 request with seven fields is refused
    // with "field-count".
    const bool zoned = ipv6 && fields.size() == 7;
    if (fields.size() != 6 && !zoned) return Refuse(*tag, "field-count");
    // For IPv6 the IPv4 address is set to 0 so that the shared check below passes, and the
    // EchoRequest then carries 0 in that field.
    const auto destination = ipv6 ? std::optional<uint32_t>(0) : Address(fields[2]);
    const auto destination6 = ipv6 ? Address6(fields[2]) : std::nullopt;
    if (!destination || (ipv6 && !destination6)) return Refuse(*tag, "bad-address");
    if (ipv6 ? !IsUnicast6(*destination6) : !IsUnicast(*destination)) return Refuse(*tag, "not-unicast");
    const auto ttl = Decimal(fields[3], 255);
    if (!ttl || *ttl == 0) return Refuse(*tag, "bad-ttl");
    const auto timeout = Decimal(fields[4], kMaxTimeoutMs);
    if (!timeout || *timeout == 0) return Refuse(*tag, "bad-timeout");
    auto payload = Hex(fields[5], kMaxPayload);
    if (!payload) return Refuse(*tag, "bad-payload");
    // BuildFlowEcho6Request holds the sum by choosing the first two payload bytes, so a shorter
    // payload cannot carry a sum.
    if (checksum && payload->size() < 2) return Refuse(*tag, "sum-needs-payload");
    // An absent zone means 0, but a zone written as 0 is refused. The largest accepted zone is
    // INT32_MAX.
    const auto zone = zoned ? Decimal(fields[6], INT32_MAX) : std::optional<uint32_t>(0);
    if (!zone || (zoned && *zone == 0)) return Refuse(*tag, "bad-zone");
    // Without its interface the kernel would pick one, and so maybe the wrong link.
    if (ipv6 && IsLinkLocal6(*destination6) && *zone == 0) return Refuse(*tag, "link-local-needs-zone");
    return {EchoRequest{*tag, *destination, uint8_t(*ttl), *timeout, std::move(*payload), destination6, *zone,
                        checksum},
            *tag,
            {}};
}

std::string FormatRequest(const EchoRequest& request)
{
    const std::string destination =
        request.destination6 ? Address6Text(*request.destination6) : AddressText(request.destination);
    // Fields are written in the order ParseRequest reads them. A zone is written only when it is
    // nonzero, so a request with zone 0 comes back as six fields; the sum always goes last.
    return (request.destination6 ? "echo6 " : "echo ") + std::to_string(request.tag) + ' ' + destination + ' ' +
           std::to_string(request.ttl) + ' ' + std::to_string(request.timeoutMs) + ' ' +
           HexText(request.payload) +
           (request.destination6 && request.zone ? ' ' + std::to_string(request.zone) : std::string()) +
           (request.checksum ? ' ' + ChecksumText(*request.checksum) : std::string()) + '\n';
}

std::string FormatAnswer(const Answer& answer)
{
    std::string line = std::to_string(answer.tag) + ' ';
    // The reply, exceeded and unreachable outcomes all share these two fields.
    const std::string fromAndTime = (answer.from6 ? Address6Text(*answer.from6) : AddressText(answer.from)) + ' ' +
                                    std::to_string(answer.microseconds) + ' ';
    switch (answer.outcome) {
    case Outcome::Reply:
        line += "reply " + fromAndTime + std::to_string(answer.ttlOrCode) + ' ' + HexText(answer.data);
        break;
    case Outcome::Exceeded:
        line += "exceeded " + fromAndTime + std::to_string(answer.ttlOrCode);
        break;
    case Outcome::Unreachable:
        line += "unreachable " + fromAndTime + std::to_string(answer.ttlOrCode);
        break;
    case Outcome::Timeout:
        line += "timeout";
        break;
    case Outcome::Error:
        line += "error " + answer.reason;
        break;
    }
    return line + '\n';
}

std::optional<Answer> ParseAnswer(std::span<const uint8_t> line)
{
    const Text text(reinterpret_cast<const char*>(line.data()), line.size());
    const auto fields = Fields(text);
    Answer answer;
    const auto tag = Decimal(fields[0], UINT32_MAX);
    if (!tag || fields.size() < 2) return std::nullopt;
    answer.tag = *tag;
    const Text word = fields[1];
    if (word == "timeout" && fields.size() == 2) {
        answer.outcome = Outcome::Timeout;
        return answer;
    }
    // The reason is a single field, since a space would split it.
    if (word == "error" && fields.size() == 3) {
        answer.reason = std::string(fields[2]);
        return answer;
    }
    if (word == "reply") answer.outcome = Outcome::Reply;
    else if (word == "exceeded") answer.outcome = Outcome::Exceeded;
    else if (word == "unreachable") answer.outcome = Outcome::Unreachable;
    else return std::nullopt;
    // Only a reply has the sixth field, its data.
    if (fields.size() != (answer.outcome == Outcome::Reply ? 6u : 5u)) return std::nullopt;
    const auto from = Address(fields[2]);
    // Both parsers are tried, and at most one succeeds: dotted text has the wrong length for
    // Address6, and 32 hex digits contain no dots for Address.
    answer.from6 = Address6(fields[2]);
    const auto microseconds = Decimal(fields[3], UINT32_MAX);
    const auto ttlOrCode = Decimal(fields[4], 255);
    if ((!from && !answer.from6) || !microseconds || !ttlOrCode) return std::nullopt;
    answer.from = from.value_or(0);
    answer.microseconds = *microseconds;
    answer.ttlOrCode = uint8_t(*ttlOrCode);
    if (answer.outcome == Outcome::Reply) {
        auto data = Hex(fields[5], 65536);
        if (!data) return std::nullopt;
        answer.data = std::move(*data);
    }
    return answer;
}

int64_t MonotonicMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // For example, 2 s and 500000 ns give 2000500 µs.
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace probe_protocol
