// The helper's request parser over arbitrary bytes: never reads out of
// bounds, accepts only what it can write back unchanged, and never lets a
// non-unicast destination, a link-local one without its interface, or a
// flow's checksum that no payload bytes can hold, through. The answer reader gets the same bytes.
#include "platform/probe_protocol.h"

#include <cstdlib>
#include <string>

using namespace probe_protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const ParsedRequest parsed = ParseRequest(bytes);
    if (parsed.request) {
        const EchoRequest& request = *parsed.request;
        const bool unicast = request.destination6 ? IsUnicast6(*request.destination6) : IsUnicast(request.destination);
        const bool zoneless = request.destination6 && IsLinkLocal6(*request.destination6) && request.zone == 0;
        const bool unholdable = request.checksum && (*request.checksum == 0xffff || request.payload.size() < 2);
        if (!unicast || zoneless || unholdable || request.ttl == 0 || request.timeoutMs == 0 ||
            request.timeoutMs > kMaxTimeoutMs || request.payload.size() > kMaxPayload || !parsed.refusal.empty())
            std::abort();
        const std::string line = FormatRequest(request);
        if (line.size() - 1 != size || line.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)
            std::abort();
    } else if (parsed.refusal.empty()) {
        std::abort();
    }
    ParseAnswer(bytes);
    return 0;
}
