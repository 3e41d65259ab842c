#pragma once
// What an ICMP or ICMPv6 message read from a socket says about one flow's
// echoes, as pure functions over bytes: the echo it answers (its sequence),
// what kind of answer it is, and who sent it. Anything else is no answer.

#include "platform/packet6.h"
#include "tracing/probe_network.h"

#include <optional>

namespace tracing::icmp_answers {

// An address of either family; an IPv4 address fills the first four bytes
// (network byte order) and leaves the rest zero.
using Address = packet::Ipv6Bytes;

Address FromIpv4(uint32_t address);

// One flow of echoes: to one target, with one echo id.
struct Flow {
    bool ipv6 = false;
    Address target{};
    uint16_t echoId = 0;
};

struct Heard {
    uint16_t sequence = 0;
    AnswerKind kind = AnswerKind::TimeExceeded;
    Address from{};
};

// A raw socket's message: IPv4 (the IP header first, of any length) or
// ICMPv6 (sent by `sender`). An echo reply counts only from the target with
// the flow's id; an error only when it quotes an echo request with the flow's
// id to the target.
std::optional<Heard> HearRaw(const Flow& flow, packet::Bytes bytes, const Address& sender);

// A ping socket's message (the kernel has matched the id): an echo reply,
// which counts only when `sender` is the target.
std::optional<Heard> HearPingReply(const Flow& flow, packet::Bytes bytes, const Address& sender);

// A ping socket's error-queue entry: the ICMP error (type, code, offender) the
// kernel reports about `sentEcho`, our echo request as sent to `destination`,
// which must be the target.
struct QueuedError {
    uint8_t type = 0;
    uint8_t code = 0;
    Address offender{};
};
std::optional<Heard> HearPingError(const Flow& flow, packet::Bytes sentEcho, const Address& destination,
                                   const QueuedError& error);

}  // namespace tracing::icmp_answers
