// What a socket hands out, read as an answer to one flow's echoes: never out
// of bounds, and an answer only when it names the flow's target and id.
#include "tracing/icmp_answers.h"

#include <cstdlib>
#include <cstring>

using namespace tracing::icmp_answers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first bytes choose the flow and the sender; the rest is the message.
    if (size < 1 + 16 + 16 + 2) return 0;
    Flow flow;
    flow.ipv6 = data[0] & 1;
    Address sender;
    std::memcpy(flow.target.data(), data + 1, 16);
    std::memcpy(sender.data(), data + 17, 16);
    std::memcpy(&flow.echoId, data + 33, 2);
    const packet::Bytes message(data + 35, size - 35);

    if (const auto heard = HearRaw(flow, message, sender);
        heard && heard->kind == tracing::AnswerKind::Reached && heard->from != flow.target)
        std::abort();
    if (const auto heard = HearPingReply(flow, message, sender); heard && heard->from != flow.target) std::abort();
    const QueuedError error{data[0], data[1], sender};
    if (const auto heard = HearPingError(flow, message, sender, error); heard && sender != flow.target) std::abort();
    return 0;
}
