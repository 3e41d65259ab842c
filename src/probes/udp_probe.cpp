/*
 * Times one UDP datagram sent to the probe port until an ICMP or ICMPv6 error that quotes it comes
 * back. The sender is a UDP socket with a set time-to-live, and the listener is a raw ICMP socket
 * bound to the same port; OpenProbeSocketPair must succeed before SendProbe uses the pair, and
 * CloseProbeSocketPair puts it back to invalid handles. PingUDP picks the address family from the
 * host's address text, and PingOnce opens a pair with TTL 255, probes once and closes it. The
 * reason a probe was not made sits in one function-local string that PingUDP and the UDP trace
 * both write and LastProbeFailure reads.
 */
#include "probes/udp_probe.h"

#include "platform/blocking_step.h"
#include "platform/net/ipv6_text.h"
#include "platform/net/packet.h"
#include "platform/net/packet6.h"
#include "platform/runtime.h"
#include "resolution/modIP_DomainsAPI.h"

#include <cmath>
#include <cstring>
#include <type_traits>

using namespace winsock;

namespace {

// Each message read from the listener lands in a buffer of this size, so QuotesProbe never sees
// more bytes than this.
constexpr int kReceiveBufferLength = 256;
// The largest TTL, so the datagram is meant to reach the host itself rather than expire at a
// router on the way.
constexpr int32_t kPingTimeToLive = 255;
const QByteArray kPingPayload = QByteArrayLiteral("87654321");

// A function-local static, so it is built on first use and its text lasts from one probe to the
// next.
QString& lastFailure()
{
    static QString reason;
    return reason;
}

// The value goes in as a 4-byte integer passed by address. The result is true unless setsockopt
// reports kSocketError.
bool SetIntegerOption(SOCKET s, int level, int option, int32_t value)
{
    return winsock::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) !=
           kSocketError;
}

// This timeout bounds how long each recvfrom on the socket blocks before it fails.
bool SetReceiveTimeout(SOCKET s, int32_t milliseconds)
{
    return SetIntegerOption(s, kSolSocket, kSoRcvtimeo, milliseconds);
}

// Returns false so that each step of OpenProbeSocketPair can end with `return FailSetUp(...)`.
// CloseProbeSocketPair skips handles still invalid, so a failure at any step closes only what was
// opened.
bool FailSetUp(ProbeSocketPair& pair, const char* reason)
{
    SetLastProbeFailure(QString::fromLatin1(reason));
    CloseProbeSocketPair(pair);
    return false;
}

// Swapping the bytes of a 16-bit value turns either byte order into the other.
uint16_t HostOrder(uint16_t networkShort)
{
    return winsock::htons(networkShort);
}

// The local port the sender got with its first datagram; 0 when it has none.
template <class Record>
uint16_t SenderPort(SOCKET sender)
{
    Record local{};
    int length = sizeof local;
    // On failure the port is 0, so QuotesProbe then accepts only quotes whose source port is also
    // 0.
    if (winsock::getsockname(sender, &local, &length) == kSocketError) return 0;
    // The port comes back in network byte order, exactly as the record holds it.
    if constexpr (std::is_same_v<Record, sockaddr_in6>)
        return local.sin6_port;
    else
        return local.sin_port;
}

// True when message (as the listener presents it: IPv4 header, then ICMP) is a
// time-exceeded or destination-unreachable error quoting a UDP datagram to
// destination from sourcePort (network byte order, as the socket record holds it).
bool QuotesProbe(const char* message, int length, const sockaddr_in& destination, uint16_t sourcePort)
{
    // A null or empty read is turned down before any parsing.
    if (!message || length <= 0) return false;
    const std::optional<packet::IcmpPacket> packet =
        packet::ParseIcmpPacket(packet::Bytes(reinterpret_cast<const uint8_t*>(message), size_t(length)));
    if (!packet || !packet->icmp.quoted) return false;
    const uint8_t type = packet->icmp.header.type;
    const packet::QuotedDatagram& quoted = *packet->icmp.quoted;
    // All four must hold: the type is one of the two errors, the quoted protocol is UDP, the
    // quoted destination address and port match the probe's, and the quoted source port is the
    // sender's. The record's ports are swapped before comparing, while the address is compared as
    // stored.
    return (type == packet::kIcmpTimeExceeded || type == packet::kIcmpDestinationUnreachable) &&
           quoted.protocol == packet::kProtocolUdp && quoted.destination == destination.sin_addr.s_addr &&
           quoted.destinationPort == HostOrder(destination.sin_port) &&
           quoted.sourcePort == HostOrder(sourcePort);
}

// The same for an IPv6 listener's message: an ICMPv6 error, no IP header.
bool QuotesProbe(const char* message, int length, const sockaddr_in6& destination, uint16_t sourcePort)
{
    if (!message || length <= 0) return false;
    const std::optional<packet::Icmp6Message> icmp =
        packet::ParseIcmp6Message(packet::Bytes(reinterpret_cast<const uint8_t*>(message), size_t(length)));
    if (!icmp || !icmp->quoted) return false;
    const uint8_t type = icmp->header.type;
    const packet::QuotedDatagram6& quoted = *icmp->quoted;
    // The same four tests with ICMPv6 types, with the address compared as its 16 bytes.
    return (type == packet::kIcmp6TimeExceeded || type == packet::kIcmp6DestinationUnreachable) &&
           quoted.protocol == packet::kProtocolUdp && quoted.destination == destination.sin6_addr.Byte &&
           quoted.destinationPort == HostOrder(destination.sin6_port) &&
           quoted.sourcePort == HostOrder(sourcePort);
}

// Shared by both SendProbe overloads. Record is sockaddr_in or sockaddr_in6, the same type for the
// destination, the sender's port and the answer's source.
template <class Record>
ProbeOutcome SendProbeOf(ProbeSocketPair& pair, const Record& destination, const QByteArray& payload,
                         Record& source)
{
    const double start = platform::MonotonicSeconds();
    // The wait ends kProbeReceiveTimeoutMs (300 ms) after the send, however many foreign messages
    // arrive in between.
    const double deadline = start + kProbeReceiveTimeoutMs / 1000.0;
    ProbeOutcome outcome;
    if (winsock::sendto(pair.sender, payload.constData(), int(payload.size()), 0, &destination,
                        sizeof destination) == kSocketError) {
        outcome.sendError = winsock::WSAGetLastError();
        return outcome;
    }
    // Read after sendto, because the sender is given its local port by that first send.
    const uint16_t sourcePort = SenderPort<Record>(pair.sender);

    bool waitShortened = false;
    for (;;) {
        char buffer[kReceiveBufferLength];
        Record sender{};
        int senderLength = sizeof sender;
        const int received =
            winsock::recvfrom(pair.listener, buffer, sizeof buffer, 0, &sender, &senderLength);
        // A timeout or a receive error ends the wait, and answered stays false.
        if (received == kSocketError) break;
        if (QuotesProbe(buffer, received, destination, sourcePort)) {
            source = sender;
            outcome.answered = true;
            break;
        }
        // Someone else's message: wait on for what is left of this probe's time.
        const auto leftMs = int32_t(std::ceil((deadline - platform::MonotonicSeconds()) * 1000));
        // For example, a foreign message at 0.12 s leaves ceil(180.0) = 180 ms as the new timeout.
        // With no time left, or when the option cannot be set, the wait ends unanswered.
        if (leftMs <= 0 || !SetReceiveTimeout(pair.listener, leftMs)) break;
        // Remembered so the full timeout is put back afterwards, and the next SendProbe on this
        // pair starts with 300 ms.
        waitShortened = true;
    }
    // Measured after the loop, so an unanswered probe reports about the whole wait.
    outcome.elapsedSeconds = platform::MonotonicSeconds() - start;
    if (waitShortened) SetReceiveTimeout(pair.listener, kProbeReceiveTimeoutMs);
    return outcome;
}

// Sets up a pair, probes once with TTL 255 and closes it; the round trip in ms.
template <class Record>
float PingOnce(const Record& destination, int16_t family)
{
    ProbeSocketPair pair;
    // A setup failure has already stored its reason through FailSetUp.
    if (!OpenProbeSocketPair(pair, kPingTimeToLive, family)) return ProbeNotMadeTime;
    Record source{};
    const ProbeOutcome outcome =
        platform::RunBlocking([&] { return SendProbe(pair, destination, kPingPayload, source); });
    // Closed before the outcome is examined, so every path leaves no socket open.
    CloseProbeSocketPair(pair);
    if (outcome.sendError) {
        SetLastProbeFailure(SendFailureText(outcome.sendError));
        return ProbeNotMadeTime;
    }
    // Seconds become milliseconds; for example, 0.0123 s gives 12.3.
    return outcome.answered ? float(outcome.elapsedSeconds * 1000) : NoResponseTime;
}

}  // namespace

bool OpenProbeSocketPair(ProbeSocketPair& pair, int32_t timeToLive, int16_t family)
{
    const bool ipv6 = family == kAfInet6;
    pair.sender = winsock::socket(family, kSockDgram, kIpprotoUdp);
    if (pair.sender == kInvalidSocket) return FailSetUp(pair, "Could not open the UDP socket.");
    if (!SetReceiveTimeout(pair.sender, kProbeReceiveTimeoutMs))
        return FailSetUp(pair, "Could not set the UDP socket's receive timeout.");
    // For IPv6 the hop limit is set at the IPv6 level in place of IP_TTL.
    if (!SetIntegerOption(pair.sender, ipv6 ? kIpprotoIpv6 : kIpprotoIp, ipv6 ? kIpv6UnicastHops : kIpTtl,
                          timeToLive))
        return FailSetUp(pair, "Could not set the time-to-live.");

    pair.listener = winsock::socket(family, kSockRaw, ipv6 ? kIpprotoIcmpv6 : kIpprotoIcmp);
    if (pair.listener == kInvalidSocket) return FailSetUp(pair, "Could not open the ICMP listener.");
    // The listener takes any local address at the probe port; the sockaddr_in6 record below is the
    // same for IPv6.
    const sockaddr_in listenerRecord{kAfInet, winsock::htons(kProbePort), {kInaddrAny}, {}};
    const sockaddr_in6 listenerRecord6{kAfInet6, winsock::htons(kProbePort), 0, {}, 0};
    const int bound = ipv6 ? winsock::bind(pair.listener, &listenerRecord6, sizeof listenerRecord6)
                           : winsock::bind(pair.listener, &listenerRecord, sizeof listenerRecord);
    if (bound == kSocketError) return FailSetUp(pair, "Could not bind the ICMP listener.");
    if (!SetReceiveTimeout(pair.listener, kProbeReceiveTimeoutMs))
        return FailSetUp(pair, "Could not set the ICMP listener's receive timeout.");
    return true;
}

// Resetting the pair to invalid handles makes a second close harmless.
void CloseProbeSocketPair(ProbeSocketPair& pair)
{
    if (pair.listener != kInvalidSocket) winsock::closesocket(pair.listener);
    if (pair.sender != kInvalidSocket) winsock::closesocket(pair.sender);
    pair = ProbeSocketPair{};
}

// The address must already be in network byte order; only the port is converted here.
sockaddr_in ProbeDestination(uint32_t address)
{
    return sockaddr_in{kAfInet, winsock::htons(kProbePort), {address}, {}};
}

std::optional<sockaddr_in6> ProbeDestination6(const QString& addressText)
{
    const auto address = platform::ParseIpv6Text(platform::ToAnsi(addressText).toStdString());
    // IPv4-mapped text is refused here so that it goes through MappedProbeDestination instead.
    if (!address || platform::MappedIpv4(address->bytes)) return std::nullopt;
    // The scope id is kept, so a link-local target keeps its zone.
    return sockaddr_in6{kAfInet6, winsock::htons(kProbePort), 0, {address->bytes}, address->scopeId};
}

std::optional<sockaddr_in> MappedProbeDestination(const QString& addressText)
{
    const auto address = platform::ParseIpv6Text(platform::ToAnsi(addressText).toStdString());
    // Nothing comes back when the text is not IPv6 at all or is not IPv4-mapped.
    const auto ipv4 = address ? platform::MappedIpv4(address->bytes) : std::nullopt;
    if (!ipv4) return std::nullopt;
    return ProbeDestination(*ipv4);
}

ProbeOutcome SendProbe(ProbeSocketPair& pair, const sockaddr_in& destination, const QByteArray& payload,
                       sockaddr_in& source)
{
    return SendProbeOf(pair, destination, payload, source);
}

ProbeOutcome SendProbe(ProbeSocketPair& pair, const sockaddr_in6& destination, const QByteArray& payload,
                       sockaddr_in6& source)
{
    return SendProbeOf(pair, destination, payload, source);
}

QString SenderText(const sockaddr_in& source)
{
    return AddressToDotted(source.sin_addr.s_addr);
}

QString SenderText(const sockaddr_in6& source)
{
    return QString::fromStdString(platform::FormatIpv6(source.sin6_addr.Byte));
}

float PingUDP(const QString& host, ProbeFlags& flags)
{
    // Marks the probe as running, clears an earlier abort, and empties the last failure so that
    // LastProbeFailure is empty after a probe that was made.
    flags.probeRunning = true;
    flags.abortRequested = false;
    lastFailure().clear();
    float result = ProbeNotMadeTime;
    const QString target = HostToAddressText(host, true);
    // Mapped text is tried before plain IPv6 because ProbeDestination6 refuses it. Any other text
    // falls to the last branch, which looks the host up as IPv4.
    if (target == kNoAddressText)
        SetLastProbeFailure(QStringLiteral("No address for %1.").arg(host));
    else if (const std::optional<sockaddr_in> mapped = MappedProbeDestination(target))
        result = PingOnce(*mapped, kAfInet);
    else if (const std::optional<sockaddr_in6> destination6 = ProbeDestination6(target))
        result = PingOnce(*destination6, kAfInet6);
    else
        result = PingOnce(ProbeDestination(LookupHostAddress(host, false)), kAfInet);
    // Runs whichever branch was taken, including the one with no address.
    EndWinsockSession();
    flags.probeRunning = false;
    return result;
}

QString LastProbeFailure()
{
    return lastFailure();
}

void SetLastProbeFailure(const QString& reason)
{
    lastFailure() = reason;
}
