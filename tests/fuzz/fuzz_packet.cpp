// Packet parsing over arbitrary bytes: never reads out of bounds, and whatever
// it finds quoted in an error survives being built into an error and read again.
#include "platform/packet.h"

#include <cstdlib>

using namespace packet;

namespace {

void CheckQuoteSurvivesRebuilding(const IcmpMessage& message)
{
    if (!message.quoted) return;
    const auto rebuilt = BuildIcmpError(message.header.type, message.header.code, *message.quoted);
    const auto again = ParseIcmpMessage(rebuilt);
    if (!again || !again->quoted) std::abort();
    const QuotedDatagram& a = *message.quoted;
    const QuotedDatagram& b = *again->quoted;
    if (a.source != b.source || a.destination != b.destination || a.protocol != b.protocol ||
        a.sourcePort != b.sourcePort || a.destinationPort != b.destinationPort ||
        a.echoId != b.echoId || a.echoSequence != b.echoSequence)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes bytes(data, size);
    if (const auto packet = ParseIcmpPacket(bytes)) CheckQuoteSurvivesRebuilding(packet->icmp);
    if (const auto message = ParseIcmpMessage(bytes)) CheckQuoteSurvivesRebuilding(*message);
    InternetChecksum(bytes);
    return 0;
}
