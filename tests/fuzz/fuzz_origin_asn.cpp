// An AS answer read from arbitrary TXT bytes: never reads out of bounds, and
// gives a number only when the text begins with its digits.
#include "monitor/origin_asn.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::optional<uint32_t> asn = monitor::ParseOriginAsn({data, size});
    if (!asn) return 0;
    const std::string digits = std::to_string(*asn);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t first = text.find_first_not_of(" 0");  // leading zeros say nothing
    if (*asn == 0 || size > 255 || text.compare(first, digits.size(), digits) != 0 || text.find('|') == std::string::npos)
        std::abort();
    return 0;
}
