/*
 * Answers the IPv6 echo calls on the same three paths as the IPv4 side: a raw ICMPv6 socket, a
 * ping socket whose kernel sets the echo id, or the probe helper. Unlike the IPv4 side there is no
 * replaceable service; handles live in one static map of their own. `Icmp6SendEcho2` sends the
 * request, waits in `AwaitAnswer` with `ReadOne` as its reader, and fills an `Icmp6EchoReply` with
 * sender, status and round trip. No TTL or echoed data is kept. Failure texts go through the
 * shared `NoteOpenFailure` and `NoteEchoFailure`.
 */
#include "platform/icmp6.h"

#include "platform/echo_socket.h"
#include "platform/error_queue.h"
#include "platform/packet6.h"
#include "platform/probe_helper.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace icmp {

namespace {

struct Expected {
    // The raw 16 address bytes; scope ids are not compared when matching.
    packet::Ipv6Bytes destination;
    uint16_t id;
    uint16_t sequence;
};

struct Answer {
    // Only what `Icmp6EchoReply` holds is kept: no hop limit and no echoed data.
    packet::Ipv6Bytes from{};
    uint32_t status = IP_SUCCESS;
    std::optional<timespec> receivedAt;  // kernel receive stamp, CLOCK_REALTIME
};

packet::Ipv6Bytes BytesOf(const in6_addr& address)
{
    packet::Ipv6Bytes bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

bool IsAnswerType(uint8_t type)
{
    // Packet too big is an answer here as well, since it is an ICMPv6 message of its own.
    return type == packet::kIcmp6EchoReply || type == packet::kIcmp6TimeExceeded ||
           type == packet::kIcmp6DestinationUnreachable || type == packet::kIcmp6PacketTooBig;
}

// A raw socket: replies carry our id and sequence, errors quote them along
// with the destination.
std::optional<Answer> MatchRawMessage(packet::Bytes bytes, const packet::Ipv6Bytes& from,
                                      const Expected& expected)
{
    // A raw ICMPv6 socket hands out the message without an IPv6 header, so the sender comes from
    // the socket name passed in `from`.
    const auto message = packet::ParseIcmp6Message(bytes);
    if (!message || !IsAnswerType(message->header.type)) return std::nullopt;
    const Answer answer{from, StatusOfIcmp6(message->header.type, message->header.code), std::nullopt};
    if (message->header.type == packet::kIcmp6EchoReply)
        return from == expected.destination && message->header.id == expected.id &&
                       message->header.sequence == expected.sequence
                   ? std::optional(answer)
                   : std::nullopt;
    const auto& quoted = message->quoted;
    if (!quoted || quoted->protocol != packet::kProtocolIcmpv6 || quoted->destination != expected.destination ||
        quoted->echoId != expected.id || quoted->echoSequence != expected.sequence)
        return std::nullopt;
    return answer;
}

// A ping socket: the kernel has matched the id of a reply already, whoever sent it.
std::optional<Answer> MatchPingReply(packet::Bytes bytes, const packet::Ipv6Bytes& from, const Expected& expected)
{
    // Only sender and sequence can be checked; the id was set by the kernel.
    const auto header = packet::ParseIcmpHeader(bytes);
    if (!header || header->type != packet::kIcmp6EchoReply || from != expected.destination ||
        header->sequence != expected.sequence)
        return std::nullopt;
    return Answer{from, IP_SUCCESS, std::nullopt};
}

// An error-queue entry of a ping socket: the ICMPv6 error in a control message,
// our own echo request as the data, its destination as the name.
std::optional<Answer> MatchPingError(packet::Bytes bytes, const packet::Ipv6Bytes& destination,
                                     const std::optional<platform::QueuedIcmp6Error>& error,
                                     const Expected& expected)
{
    // An error-queue entry without an ICMPv6 error control message is not an answer.
    if (!error) return std::nullopt;
    const auto sent = packet::ParseIcmpHeader(bytes);
    if (!sent || sent->type != packet::kIcmp6EchoRequest || sent->sequence != expected.sequence ||
        destination != expected.destination)
        return std::nullopt;
    // The sender is the offender from the control message; `destination` was only the name of our
    // own request.
    return Answer{error->offender, StatusOfIcmp6(error->type, error->code), std::nullopt};
}

std::optional<Answer> ReadOne(const EchoSocket& socket, bool errorQueue, const Expected& expected)
{
    uint8_t data[4096];
    alignas(cmsghdr) uint8_t control[512];
    sockaddr_in6 name{};
    msghdr message;
    const std::optional<size_t> size = ReceiveOne(socket.fd, errorQueue, data, &name, sizeof name, control, message);
    if (!size) return std::nullopt;

    std::optional<timespec> stamp;
    std::optional<platform::QueuedIcmp6Error> error;
    // A later control message of the same kind replaces an earlier one.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (const auto received = ReceiveStampIn(*c)) {
            stamp = received;
        } else if (const auto queued = platform::Icmp6ErrorIn(*c)) {
            error = queued;
        }
    }
    const packet::Bytes bytes(data, *size);
    // The socket name is the sender for the socket queue and our own destination for the error
    // queue; the matchers read it accordingly.
    const packet::Ipv6Bytes peer = BytesOf(name.sin6_addr);
    std::optional<Answer> answer;
    if (socket.raw)
        answer = MatchRawMessage(bytes, peer, expected);
    else if (errorQueue)
        answer = MatchPingError(bytes, peer, error, expected);
    else
        answer = MatchPingReply(bytes, peer, expected);
    if (answer) answer->receivedAt = stamp;
    return answer;
}

// An echo sent by the helper, its answer as the sockets give it.
uint32_t SendThroughHelper(const platform::Ipv6Address& destination, const void* requestData, uint16_t requestSize,
                           uint8_t hopLimit, Icmp6EchoReply& reply, uint32_t timeout)
{
    constexpr uint8_t kDefaultHopLimit = 64;
    if (requestSize > probe_protocol::kMaxPayload) {
        NoteNotSent(NotSent::TooLongForHelper);
        reply.Status = IP_GENERAL_FAILURE;
        return 0;
    }
    const auto* data = static_cast<const uint8_t*>(requestData);
    // The IPv4 destination is left 0; the helper is given the IPv6 bytes and the scope id instead.
    const probe_protocol::EchoRequest request{0,
                                              0,
                                              hopLimit ? hopLimit : kDefaultHopLimit,
                                              std::clamp<uint32_t>(timeout, 1, probe_protocol::kMaxTimeoutMs),
                                              {data, data + requestSize},
                                              destination.bytes,
                                              destination.scopeId};
    const auto answer = probe_helper::Shared().Echo(request);
    using probe_protocol::Outcome;
    // An answer without an IPv6 sender, or any outcome but the three answer kinds, is a failure; a
    // helper timeout alone reports `IP_REQ_TIMED_OUT` and leaves no failure reason.
    if (!answer || !answer->from6 ||
        (answer->outcome != Outcome::Reply && answer->outcome != Outcome::Exceeded &&
         answer->outcome != Outcome::Unreachable)) {
        const bool timedOut = answer && answer->outcome == Outcome::Timeout;
        if (!timedOut) NoteHelperFailure(answer);
        reply.Status = timedOut ? IP_REQ_TIMED_OUT : IP_GENERAL_FAILURE;
        return 0;
    }
    // The outcome is turned back into an ICMPv6 type so `StatusOfIcmp6` gives the same statuses
    // the sockets would; for example `Unreachable` with code 4 gives port unreachable.
    const uint8_t type = answer->outcome == Outcome::Reply      ? packet::kIcmp6EchoReply
                         : answer->outcome == Outcome::Exceeded ? packet::kIcmp6TimeExceeded
                                                                : packet::kIcmp6DestinationUnreachable;
    // Microseconds are truncated to whole milliseconds.
    reply = {*answer->from6, StatusOfIcmp6(type, answer->ttlOrCode), answer->microseconds / 1000};
    return 1;
}

// One map for all IPv6 handles, kept apart from the IPv4 service's map.
std::map<HANDLE, EchoSocket>& Sockets()
{
    static std::map<HANDLE, EchoSocket> sockets;
    return sockets;
}

}  // namespace

// Maps an ICMPv6 type and code to an echo status. Time exceeded with code 0 (hop limit) is transit
// and any other code is reassembly; unreachable codes other than 0 and 4 all become host
// unreachable, and unknown types become general failure.
uint32_t StatusOfIcmp6(uint8_t type, uint8_t code)
{
    switch (type) {
    case packet::kIcmp6EchoReply: return IP_SUCCESS;
    case packet::kIcmp6TimeExceeded: return code == 0 ? IP_TTL_EXPIRED_TRANSIT : IP_TTL_EXPIRED_REASSEM;
    case packet::kIcmp6PacketTooBig: return IP_PACKET_TOO_BIG;
    case packet::kIcmp6DestinationUnreachable:
        if (code == 0) return IP_DEST_NET_UNREACHABLE;  // no route
        if (code == 4) return IP_DEST_PORT_UNREACHABLE;
        return IP_DEST_HOST_UNREACHABLE;
    default: return IP_GENERAL_FAILURE;
    }
}

HANDLE Icmp6CreateFile()
{
    // Numbered apart from IPv4 handles, so the same number can name an IPv4 and an IPv6 handle at
    // once.
    static HANDLE nextHandle = 1;
    EchoSocket socket = OpenEchoSocket(AF_INET6, IPPROTO_ICMPV6);
    if (socket.fd < 0 && !socket.viaHelper) {
        NoteOpenFailure(errno);
        return 0;
    }
    const HANDLE handle = nextHandle++;
    // Any earlier open failure text is cleared once a handle exists.
    NoteOpenFailure(0);
    // A helper-backed handle gets no socket options and no id.
    if (socket.viaHelper) {
        Sockets()[handle] = socket;
        return handle;
    }
    SetOption(socket.fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
    if (socket.raw)
        FilterRawIcmp6Socket(socket.fd);
    else
        SetOption(socket.fd, SOL_IPV6, IPV6_RECVERR, 1);
    // The id tells this handle's raw-socket replies apart from other processes' and handles'; it
    // is only sent on raw sockets.
    socket.id = uint16_t(getpid() * 37 + handle);
    Sockets()[handle] = socket;
    return handle;
}

uint32_t Icmp6SendEcho2(HANDLE handle, const platform::Ipv6Address& destination, const void* requestData,
                        uint16_t requestSize, uint8_t hopLimit, Icmp6EchoReply& reply, uint32_t timeout)
{
    NoteEchoFailure({});
    const auto found = Sockets().find(handle);
    // A size with no data is refused; size 0 with a null pointer sends an empty payload.
    if (found == Sockets().end() || (requestSize && !requestData)) {
        NoteNotSent(NotSent::NoSuchHandleOrData);
        reply.Status = IP_GENERAL_FAILURE;
        return 0;
    }
    EchoSocket& socket = found->second;
    if (socket.viaHelper) return SendThroughHelper(destination, requestData, requestSize, hopLimit, reply, timeout);
    // The sequence is advanced before each send and wraps at 16 bits.
    const Expected expected{destination.bytes, socket.id, ++socket.sequence};
    // Set on every send because the option stays on the socket; -1 asks the kernel for its default
    // hop limit, so a hop limit of 0 from the caller means the default.
    SetOption(socket.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hopLimit ? hopLimit : -1);
    const auto request = packet::BuildEcho6Request(socket.raw ? socket.id : 0, expected.sequence,
                                                   {static_cast<const uint8_t*>(requestData), requestSize});
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, destination.bytes.data(), 16);
    // The scope id lets a link-local destination say which interface to use.
    to.sin6_scope_id = destination.scopeId;

    // The clocks are read before the send so the round trip covers the whole send.
    const SendTimes sent = ReadClocksAtSend();
    if (platform::SendPastQueuedErrors(socket.fd, request.data(), request.size(), reinterpret_cast<sockaddr*>(&to),
                                       sizeof to) < 0) {
        NoteSendFailure(errno);
        reply.Status = IP_GENERAL_FAILURE;
        return 0;
    }
    const auto answer = AwaitAnswer<Answer>(
        socket.fd, sent, timeout, [&](bool errorQueue) { return ReadOne(socket, errorQueue, expected); });
    // Every way of getting no matching answer in time is reported as a timeout.
    if (!answer) {
        reply.Status = IP_REQ_TIMED_OUT;
        return 0;
    }
    // The round trip is measured up to the kernel receive stamp when one came with the answer.
    reply = {answer->from, answer->status, RoundTripSince(sent, answer->receivedAt)};
    return 1;
}

bool Icmp6CloseHandle(HANDLE handle)
{
    const auto found = Sockets().find(handle);
    if (found == Sockets().end()) return false;
    // Helper-backed handles may hold no descriptor, so only a real one is closed.
    if (found->second.fd >= 0) ::close(found->second.fd);
    Sockets().erase(found);
    return true;
}

}  // namespace icmp
