#pragma once
// An address's origin AS from the DNS TXT records of origin.asn.cymru.com
// (IPv4) and origin6.asn.cymru.com (IPv6). The answer comes from the network:
// it is read by a pure, size-checked parser and anything else is no answer.

#include <cstdint>
#include <optional>
#include <span>

namespace monitor {

// The first AS number of a TXT string "ASN [ASN...] | prefix | country | registry | date";
// nothing for any other text, an AS of 0, or a number beyond 32 bits.
std::optional<uint32_t> ParseOriginAsn(std::span<const uint8_t> text);

}  // namespace monitor
