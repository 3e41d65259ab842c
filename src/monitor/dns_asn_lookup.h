#pragma once
// The DNS question for an address's origin AS (see origin_asn.h for its answer).

#include <QString>
#include <optional>

namespace monitor {

// The name to ask: the address's bytes (IPv4) or nibbles (IPv6) in reverse
// order under the zone; nothing when the text is no address.
std::optional<QString> OriginQueryName(const QString& address);

}  // namespace monitor
