/*
 * Decides whether an ICMP or ICMPv6 message answers one flow's echoes and, if so, gives its
 * sequence, kind and sender. HearRaw parses a whole raw-socket message for its family and reduces
 * any quoted packet to a Quote; HearMessage then accepts an echo reply only from the target with
 * the flow's id, and an error only when its quote is an echo of the family's protocol to the
 * target with that id. HearPingReply and HearPingError serve ping sockets, where the kernel has
 * matched the id, so they check only the type, the target and the echo as sent.
 */
#include "tracing/icmp_answers.h"

#include <cstring>

namespace tracing::icmp_answers {

namespace {

// The message types of one family.
struct Types {
    uint8_t request, reply, exceeded, unreachable;
};
constexpr Types kIcmp{packet::kIcmpEchoRequest, packet::kIcmpEchoReply, packet::kIcmpTimeExceeded,
                      packet::kIcmpDestinationUnreachable};
constexpr Types kIcmp6{packet::kIcmp6EchoRequest, packet::kIcmp6EchoReply, packet::kIcmp6TimeExceeded,
                       packet::kIcmp6DestinationUnreachable};

const Types& TypesOf(const Flow& flow)
{
    return flow.ipv6 ? kIcmp6 : kIcmp;
}

std::optional<AnswerKind> ErrorKind(const Types& types, uint8_t type)
{
    if (type == types.exceeded) return AnswerKind::TimeExceeded;
    if (type == types.unreachable) return AnswerKind::Unreachable;
    return std::nullopt;
}

// A quoted echo request, as both families' parsers read it.
struct Quote {
    Address destination;
    uint8_t protocol;
    uint16_t echoId, echoSequence;
};

template <class Quoted>
Quote QuoteOf(const Quoted& quoted, const Address& destination)
{
    return Quote{destination, quoted.protocol, quoted.echoId, quoted.echoSequence};
}

std::optional<Heard> HearMessage(const Flow& flow, const packet::IcmpHeader& header, const std::optional<Quote>& quote,
                                 const Address& sender)
{
    const Types& types = TypesOf(flow);
    if (header.type == types.reply) {
        // The reply's own sequence identifies the probe it answers.
        if (sender != flow.target || header.id != flow.echoId) return std::nullopt;
        return Heard{header.sequence, AnswerKind::Reached, sender};
    }
    const auto kind = ErrorKind(types, header.type);
    // A quote of any other IP protocol is no answer to our echoes.
    const uint8_t protocol = flow.ipv6 ? packet::kProtocolIcmpv6 : packet::kProtocolIcmp;
    if (!kind || !quote || quote->protocol != protocol || quote->destination != flow.target ||
        quote->echoId != flow.echoId)
        return std::nullopt;
    // The sequence comes from the quoted echo, and the sender is the hop that reported the error.
    return Heard{quote->echoSequence, *kind, sender};
}

}  // namespace

Address FromIpv4(uint32_t address)
{
    Address bytes{};
    // The bytes keep their network order as held in memory; value-initialisation leaves bytes four
    // to fifteen zero.
    std::memcpy(bytes.data(), &address, sizeof address);
    return bytes;
}

std::optional<Heard> HearRaw(const Flow& flow, packet::Bytes bytes, const Address& sender)
{
    if (flow.ipv6) {
        const auto message = packet::ParseIcmp6Message(bytes);
        if (!message) return std::nullopt;
        const auto& quoted = message->quoted;
        // An ICMPv6 quote already carries the sixteen-byte destination.
        const auto quote = quoted ? std::optional(QuoteOf(*quoted, quoted->destination)) : std::nullopt;
        return HearMessage(flow, message->header, quote, sender);
    }
    const auto packet = packet::ParseIcmpPacket(bytes);
    if (!packet) return std::nullopt;
    const auto& quoted = packet->icmp.quoted;
    const auto quote = quoted ? std::optional(QuoteOf(*quoted, FromIpv4(quoted->destination))) : std::nullopt;
    // For IPv4 the sender is read from the IP header's source, so the `sender` argument is not
    // used on this path.
    return HearMessage(flow, packet->icmp.header, quote, FromIpv4(packet->ip.source));
}

std::optional<Heard> HearPingReply(const Flow& flow, packet::Bytes bytes, const Address& sender)
{
    const auto header = packet::ParseIcmpHeader(bytes);
    if (!header || header->type != TypesOf(flow).reply || sender != flow.target) return std::nullopt;
    return Heard{header->sequence, AnswerKind::Reached, sender};
}

std::optional<Heard> HearPingError(const Flow& flow, packet::Bytes sentEcho, const Address& destination,
                                   const QueuedError& error)
{
    const auto sent = packet::ParseIcmpHeader(sentEcho);
    const auto kind = ErrorKind(TypesOf(flow), error.type);
    // The sequence is read from our own echo as sent, and the offender from the kernel's queued
    // error.
    if (!sent || !kind || sent->type != TypesOf(flow).request || destination != flow.target) return std::nullopt;
    return Heard{sent->sequence, *kind, error.offender};
}

}  // namespace tracing::icmp_answers
