#include "monitor/origin_asn.h"

namespace monitor {

namespace {

// A TXT string is at most 255 bytes.
constexpr size_t kMaxTxtLength = 255;
// An AS number is at most 10 digits (32 bits).
constexpr size_t kMaxAsnDigits = 10;

bool IsDigit(uint8_t byte)
{
    return byte >= '0' && byte <= '9';
}

}  // namespace

std::optional<uint32_t> ParseOriginAsn(std::span<const uint8_t> text)
{
    if (text.size() > kMaxTxtLength) return std::nullopt;
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t first = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    const size_t digits = at - first;
    if (digits == 0 || digits > kMaxAsnDigits) return std::nullopt;
    // The rest of the first field: more AS numbers, then the field's end.
    while (at < text.size() && (text[at] == ' ' || IsDigit(text[at]))) ++at;
    if (at == text.size() || text[at] != '|') return std::nullopt;
    uint64_t asn = 0;
    for (size_t i = first; i < first + digits; ++i) asn = asn * 10 + uint64_t(text[i] - '0');
    if (asn == 0 || asn > UINT32_MAX) return std::nullopt;
    return uint32_t(asn);
}

}  // namespace monitor
