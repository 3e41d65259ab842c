// Packet parsing (IPv4 and IPv6) over arbitrary bytes: never reads out of bounds, and whatever
// it finds quoted in an error survives being built into an error and read again.
#include "platform/net/packet.h"
#include "platform/net/packet6.h"

#include <cstdlib>

using namespace packet;

namespace {

// Rebuilds an ICMP error from the parsed type, code and quote, then parses it back. It aborts
// unless the result still holds a quote whose addresses, protocol, ports, echo id and sequence all
// match.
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

void CheckQuoteSurvivesRebuilding(const Icmp6Message& message)
{
    if (!message.quoted) return;
    // Zeroed pseudo-header addresses suffice. The checksum over the rebuilt message with the same
    // addresses must sum to zero, which holds only if BuildIcmp6Error wrote a matching checksum.
    const Ipv6Bytes from{}, to{};
    const auto rebuilt = BuildIcmp6Error(message.header.type, message.header.code, from, to, *message.quoted);
    const auto again = ParseIcmp6Message(rebuilt);
    if (!again || !again->quoted || Icmp6Checksum(from, to, rebuilt) != 0) std::abort();
    const QuotedDatagram6& a = *message.quoted;
    const QuotedDatagram6& b = *again->quoted;
    if (a.source != b.source || a.destination != b.destination || a.protocol != b.protocol ||
        a.sourcePort != b.sourcePort || a.destinationPort != b.destinationPort ||
        a.echoId != b.echoId || a.echoSequence != b.echoSequence)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes bytes(data, size);
    // The packet parse and the bare message parse each run on every input, and each message found
    // goes through the same round trip.
    if (const auto packet = ParseIcmpPacket(bytes)) CheckQuoteSurvivesRebuilding(packet->icmp);
    if (const auto message = ParseIcmpMessage(bytes)) CheckQuoteSurvivesRebuilding(*message);
    if (const auto message = ParseIcmp6Message(bytes)) CheckQuoteSurvivesRebuilding(*message);
    // Results are dropped; these run only so that any out-of-bounds read in them shows up.
    ParseIpv6Header(bytes);
    InternetChecksum(bytes);
    return 0;
}
