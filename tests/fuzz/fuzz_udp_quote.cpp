// The UDP probe identity read from arbitrary quoted bytes: never reads out of
// bounds, and names a probe only when the bytes begin as that probe's payload.
#include "tracing/udp_probe_identity.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint32_t kTag = 0x5EED1234;
    const std::span<const uint8_t> quote(data, size);
    const tracing::QuotedProbe quoted = tracing::ProbeInQuote(quote, kTag);
    if (quoted.kind != tracing::QuotedProbe::Kind::Named) return 0;
    const auto payload = tracing::UdpProbePayload(kTag, quoted.probe);
    if (quoted.probe < 0 || !std::equal(payload.begin(), payload.begin() + tracing::kUdpProbeIdentitySize, data))
        std::abort();
    return 0;
}
