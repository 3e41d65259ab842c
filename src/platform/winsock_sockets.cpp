// The socket calls of the sockets layer: UDP sockets that collect the ICMP
// errors their datagrams provoke, and a listener that hands those errors out as
// a raw ICMP socket would. No privilege is needed, so every user probes alike.

#include "platform/winsock.h"

#include "platform/blocking_step.h"
#include "platform/error_queue.h"
#include "platform/packet.h"
#include "platform/packet6.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace winsock {

namespace {

using Clock = std::chrono::steady_clock;

// Two kinds per family: a UDP socket backed by a real descriptor, and a listener that owns none
// and only reads the ICMP errors queued on this service's UDP sockets of the same family.
enum class Kind { Udp, IcmpListener, Udp6, Icmp6Listener };

bool IsUdp(Kind kind)
{
    return kind == Kind::Udp || kind == Kind::Udp6;
}

struct OpenSocket {
    Kind kind;
    int fd = -1;  // the UDP socket; a listener has none
    // Kept for both kinds; for UDP it is also set as SO_RCVTIMEO on the descriptor, for a listener
    // it bounds receiveIcmpError, where 0 means wait without limit.
    uint32_t receiveTimeoutMs = 0;
};

bool IsIpv4Record(const sockaddr_in* record, int length)
{
    // Rejects a null record, a length shorter than the whole record and any family other than
    // kAfInet, so later code may copy every field.
    return record && length >= int(sizeof(sockaddr_in)) && record->sin_family == kAfInet;
}

::sockaddr_in ToSystem(const sockaddr_in& record)
{
    ::sockaddr_in address{};
    // Only family, port and address are carried over; port and address are already in network byte
    // order on both sides, so no swap happens.
    address.sin_family = AF_INET;
    address.sin_port = record.sin_port;
    address.sin_addr.s_addr = record.sin_addr.s_addr;
    return address;
}

void WriteRecord(const ::sockaddr_in& address, sockaddr_in* record, int* length)
{
    // A null or too small output is left untouched without error; otherwise the length is set to
    // the exact record size, as the caller's length is in and out.
    if (!record || !length || *length < int(sizeof(sockaddr_in))) return;
    *record = sockaddr_in{kAfInet, address.sin_port, {address.sin_addr.s_addr}, {}};
    *length = sizeof(sockaddr_in);
}

bool IsIpv6Record(const sockaddr_in6* record, int length)
{
    return record && length >= int(sizeof(sockaddr_in6)) && record->sin6_family == kAfInet6;
}

::sockaddr_in6 ToSystem(const sockaddr_in6& record)
{
    ::sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = record.sin6_port;
    address.sin6_flowinfo = record.sin6_flowinfo;
    std::memcpy(&address.sin6_addr, record.sin6_addr.Byte.data(), 16);
    address.sin6_scope_id = record.sin6_scope_id;
    return address;
}

sockaddr_in6 FromSystem(const ::sockaddr_in6& address)
{
    // The address bytes are copied separately because the record keeps them as a byte array, not
    // as the system's in6_addr.
    sockaddr_in6 record{kAfInet6, address.sin6_port, address.sin6_flowinfo, {}, address.sin6_scope_id};
    std::memcpy(record.sin6_addr.Byte.data(), &address.sin6_addr, 16);
    return record;
}

void WriteRecord(const ::sockaddr_in6& address, sockaddr_in6* record, int* length)
{
    // Same contract as the IPv4 overload: nothing is written when the caller's room is short.
    if (!record || !length || *length < int(sizeof(sockaddr_in6))) return;
    *record = FromSystem(address);
    *length = sizeof(sockaddr_in6);
}

// One ICMP error from a UDP socket's error queue, with the socket's own
// address and the datagram's destination.
template <class Family>
struct ProbeError {
    // ICMP type and code exactly as the error queue reported them.
    uint8_t type;
    uint8_t code;
    // The host that sent the ICMP error, in the form the family's error parser yields (a
    // network-order word for IPv4, 16 bytes for IPv6).
    typename Family::Offender offender;
    // Read with getsockname when the error is taken, so it is the socket's address then, and
    // becomes the quoted datagram's source.
    typename Family::System local;
    typename Family::System destination;
};

// What differs between the IPv4 and the IPv6 sockets of this layer.
struct Ipv4 {
    using Record = sockaddr_in;
    using System = ::sockaddr_in;
    using Offender = uint32_t;
    // The per-family constants let one template body serve both families; each pairs the UDP kind
    // with the listener kind it serves.
    static constexpr Kind kUdp = Kind::Udp;
    static constexpr Kind kListener = Kind::IcmpListener;
    static constexpr int kListenerProtocol = kIpprotoIcmp;
    static constexpr int kSystemFamily = AF_INET;
    static constexpr int kRecvErrLevel = SOL_IP;
    static constexpr int kRecvErrOption = IP_RECVERR;

    // Forwarders so the templates can call the right free function through Family without overload
    // ambiguity.
    static bool IsRecord(const Record* record, int length) { return IsIpv4Record(record, length); }
    static std::optional<platform::QueuedIcmpError> ErrorIn(const cmsghdr& control)
    {
        return platform::IcmpErrorIn(control);
    }
    // Only the address is set; WriteRecord adds the family and the zero port when it fills the
    // caller's record.
    static System SenderOf(const ProbeError<Ipv4>& error)
    {
        System sender{};
        sender.sin_addr.s_addr = error.offender;
        return sender;
    }
};

struct Ipv6 {
    using Record = sockaddr_in6;
    using System = ::sockaddr_in6;
    using Offender = packet::Ipv6Bytes;
    static constexpr Kind kUdp = Kind::Udp6;
    static constexpr Kind kListener = Kind::Icmp6Listener;
    static constexpr int kListenerProtocol = kIpprotoIcmpv6;
    static constexpr int kSystemFamily = AF_INET6;
    static constexpr int kRecvErrLevel = SOL_IPV6;
    static constexpr int kRecvErrOption = IPV6_RECVERR;

    static bool IsRecord(const Record* record, int length) { return IsIpv6Record(record, length); }
    static std::optional<platform::QueuedIcmp6Error> ErrorIn(const cmsghdr& control)
    {
        return platform::Icmp6ErrorIn(control);
    }
    // The scope of the socket that queued the error is reused, since the offender's address comes
    // without one.
    static System SenderOf(const ProbeError<Ipv6>& error)
    {
        System sender{};
        sender.sin6_family = AF_INET6;
        std::memcpy(&sender.sin6_addr, error.offender.data(), 16);
        sender.sin6_scope_id = error.local.sin6_scope_id;
        return sender;
    }
};

// Reads one entry of a UDP socket's error queue without waiting. Errors that
// did not come from an ICMP message (local ones) are passed over.
template <class Family>
std::optional<ProbeError<Family>> TakeQueuedIcmpError(int fd)
{
    // Loops so that queue entries that are not ICMP errors are consumed and skipped until an ICMP
    // one or an empty queue is reached.
    for (;;) {
        // Room for the ancillary data of one entry; the control block is reset for each recvmsg.
        alignas(cmsghdr) char control[256];
        typename Family::System destination{};
        msghdr message{};
        // For an error-queue entry the kernel fills msg_name with the destination of the datagram
        // that provoked the error.
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT makes an empty queue fail at once (EAGAIN) instead of blocking, which ends
        // the search with no error.
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            const auto error = Family::ErrorIn(*c);
            if (!error) continue;
            typename Family::System local{};
            socklen_t localLength = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
            // The first control message that parses as an ICMP error wins; any others in the same
            // entry are dropped with it.
            return ProbeError<Family>{error->type, error->code, error->offender, local, destination};
        }
    }
}

// The error as a raw ICMP socket shows it: IPv4 header, ICMP error, quoted
// IPv4 and UDP headers. The error queue does not tell the message's own TTL.
std::vector<uint8_t> AsRawMessage(const ProbeError<Ipv4>& error)
{
    // The real TTL of the ICMP message is lost in the error queue, so a fixed 64 is shown in the
    // rebuilt IPv4 header.
    constexpr uint8_t kPresentedTtl = 64;
    packet::QuotedDatagram quoted;
    quoted.source = error.local.sin_addr.s_addr;
    quoted.destination = error.destination.sin_addr.s_addr;
    quoted.protocol = packet::kProtocolUdp;
    quoted.sourcePort = ntohs(error.local.sin_port);
    quoted.destinationPort = ntohs(error.destination.sin_port);
    // The quoted headers are rebuilt from the socket's own address and the queued destination,
    // since the original datagram is not returned.
    const std::vector<uint8_t> icmp = packet::BuildIcmpError(error.type, error.code, quoted);
    // The outer packet goes from the offender to the local address, as a raw ICMP socket would
    // have received it.
    return packet::BuildIpv4Packet(error.offender, quoted.source, packet::kProtocolIcmp,
                                   kPresentedTtl, icmp);
}

packet::Ipv6Bytes BytesOf(const ::in6_addr& address)
{
    packet::Ipv6Bytes bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

// The error as a raw ICMPv6 socket shows it: the ICMPv6 error quoting the
// IPv6 and UDP headers of the datagram.
std::vector<uint8_t> AsRawMessage(const ProbeError<Ipv6>& error)
{
    packet::QuotedDatagram6 quoted;
    quoted.source = BytesOf(error.local.sin6_addr);
    quoted.destination = BytesOf(error.destination.sin6_addr);
    quoted.protocol = packet::kProtocolUdp;
    quoted.sourcePort = ntohs(error.local.sin6_port);
    quoted.destinationPort = ntohs(error.destination.sin6_port);
    // No outer IPv6 header is built, because a raw ICMPv6 socket delivers the ICMPv6 message
    // alone.
    return packet::BuildIcmp6Error(error.type, error.code, error.offender, quoted.source, quoted);
}

// One error value for the whole process, not per thread; sendto sets it from errno on failure.
std::atomic<int> lastError{0};

class SystemSockets final : public SocketService {
public:
    SOCKET socket(int af, int type, int protocol) override
    {
        // Any family other than the two known ones gives kInvalidSocket.
        if (af == kAfInet6) return openSocket<Ipv6>(type, protocol);
        if (af == kAfInet) return openSocket<Ipv4>(type, protocol);
        return kInvalidSocket;
    }

    int setsockopt(SOCKET s, int level, int optionName, const char* optionValue,
                   int optionLength) override
    {
        OpenSocket* open = find(s);
        // Every supported option is a 4-byte value read in host byte order; shorter or null
        // values, and unknown handles, fail.
        if (!open || !optionValue || optionLength < 4) return kSocketError;
        uint32_t value;
        std::memcpy(&value, optionValue, 4);
        if (level == kSolSocket && optionName == kSoRcvtimeo) return setReceiveTimeout(*open, value);
        // TTL is honoured only on IPv4 UDP sockets; on a listener or an IPv6 socket this option
        // fails.
        if (level == kIpprotoIp && optionName == kIpTtl && open->kind == Kind::Udp) {
            const int ttl = int(value);
            return ::setsockopt(open->fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 ? 0 : kSocketError;
        }
        if (level == kIpprotoIpv6 && optionName == kIpv6UnicastHops && open->kind == Kind::Udp6) {
            const int hops = int(value);
            return ::setsockopt(open->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) == 0
                       ? 0
                       : kSocketError;
        }
        // Any other level or option is refused rather than ignored.
        return kSocketError;
    }

    int bind(SOCKET s, const sockaddr_in* name, int nameLength) override
    {
        return bindAs<Ipv4>(s, name, nameLength);
    }

    int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to,
               int toLength) override
    {
        return sendtoAs<Ipv4>(s, buffer, length, flags, to, toLength);
    }

    int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                 int* fromLength) override
    {
        return recvfromAs<Ipv4>(s, buffer, length, flags, from, fromLength);
    }

    int getsockname(SOCKET s, sockaddr_in* name, int* nameLength) override
    {
        return getsocknameAs<Ipv4>(s, name, nameLength);
    }

    int closesocket(SOCKET s) override
    {
        // The handle must come from this service; once erased, it is unknown to every later call.
        auto found = sockets_.find(s);
        if (found == sockets_.end()) return kSocketError;
        // A listener has fd -1 and so nothing to close.
        if (found->second.fd >= 0) ::close(found->second.fd);
        sockets_.erase(found);
        return 0;
    }

    int bind6(SOCKET s, const sockaddr_in6* name, int nameLength) override
    {
        return bindAs<Ipv6>(s, name, nameLength);
    }

    int sendto6(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in6* to,
                int toLength) override
    {
        return sendtoAs<Ipv6>(s, buffer, length, flags, to, toLength);
    }

    int recvfrom6(SOCKET s, char* buffer, int length, int flags, sockaddr_in6* from,
                  int* fromLength) override
    {
        return recvfromAs<Ipv6>(s, buffer, length, flags, from, fromLength);
    }

    int getsockname6(SOCKET s, sockaddr_in6* name, int* nameLength) override
    {
        return getsocknameAs<Ipv6>(s, name, nameLength);
    }

private:
    std::map<SOCKET, OpenSocket> sockets_;
    // Handles start at 1 and count up; kInvalidSocket is skipped when the counter reaches it.
    SOCKET nextHandle_ = 1;

    SOCKET add(OpenSocket open)
    {
        if (nextHandle_ == kInvalidSocket) nextHandle_ = 1;
        const SOCKET handle = nextHandle_++;
        sockets_[handle] = open;
        return handle;
    }

    template <class Family>
    static bool IsOf(Kind kind)
    {
        // Keeps IPv4 calls from acting on IPv6 sockets and the reverse.
        return kind == Family::kUdp || kind == Family::kListener;
    }

    template <class Family>
    SOCKET openSocket(int type, int protocol)
    {
        // A raw socket of the family's ICMP protocol becomes a listener with no descriptor, so no
        // raw socket and no privilege are needed.
        if (type == kSockRaw && protocol == Family::kListenerProtocol) return add({Family::kListener});
        // Only datagram sockets with protocol 0 or UDP are opened as real sockets; every other
        // combination fails.
        if (type != kSockDgram || (protocol != 0 && protocol != kIpprotoUdp)) return kInvalidSocket;
        const int fd = ::socket(Family::kSystemFamily, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) return kInvalidSocket;
        const int on = 1;
        // The receive-error option makes the kernel queue incoming ICMP errors on this socket;
        // without it a listener would never see them, so failure closes the descriptor.
        if (::setsockopt(fd, Family::kRecvErrLevel, Family::kRecvErrOption, &on, sizeof on) != 0) {
            ::close(fd);
            return kInvalidSocket;
        }
        return add({Family::kUdp, fd});
    }

    template <class Family>
    int bindAs(SOCKET s, const typename Family::Record* name, int nameLength)
    {
        OpenSocket* open = find(s);
        if (!open || !IsOf<Family>(open->kind) || !Family::IsRecord(name, nameLength)) return kSocketError;
        // A listener accepts any valid address and keeps none.
        if (open->kind == Family::kListener) return 0;  // it receives for all local addresses
        const typename Family::System address = ToSystem(*name);
        return ::bind(open->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? 0
                   : kSocketError;
    }

    template <class Family>
    int sendtoAs(SOCKET s, const char* buffer, int length, int flags,
                 const typename Family::Record* to, int toLength)
    {
        OpenSocket* open = find(s);
        // A listener cannot send; flags must be 0 and the destination must be a full record of the
        // family.
        if (!open || open->kind != Family::kUdp || flags != 0 || length < 0 ||
            !Family::IsRecord(to, toLength))
            return kSocketError;
        // An error queued before a datagram leaves cannot be that datagram's answer.
        platform::DropQueuedErrors(open->fd);
        // The send below goes through platform::SendPastQueuedErrors; a negative result is
        // reported as kSocketError with errno as the last error.
        const typename Family::System address = ToSystem(*to);
        const ssize_t sent = platform::SendPastQueuedErrors(
            open->fd, buffer, size_t(length), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) return int(sent);
        WSASetLastError(errno);
        return kSocketError;
    }

    template <class Family>
    int recvfromAs(SOCKET s, char* buffer, int length, int flags, typename Family::Record* from,
                   int* fromLength)
    {
        OpenSocket* open = find(s);
        // A listener reads queued ICMP errors; a UDP socket reads datagrams, and its SO_RCVTIMEO
        // decides how long that may block.
        if (!open || !IsOf<Family>(open->kind) || flags != 0 || length < 0) return kSocketError;
        if (open->kind == Family::kListener)
            return receiveIcmpError<Family>(*open, buffer, length, from, fromLength);
        typename Family::System sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(open->fd, buffer, size_t(length), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // This failure returns without setting the last error.
        if (received < 0) return kSocketError;
        WriteRecord(sender, from, fromLength);
        return int(received);
    }

    template <class Family>
    int getsocknameAs(SOCKET s, typename Family::Record* name, int* nameLength)
    {
        OpenSocket* open = find(s);
        if (!open || !IsOf<Family>(open->kind) || !name || !nameLength ||
            *nameLength < int(sizeof(typename Family::Record)))
            return kSocketError;
        typename Family::System local{};
        socklen_t localLength = sizeof local;
        // A listener has no descriptor, so it reports the family's zero address and port 0.
        if (open->kind == Family::kUdp &&
            ::getsockname(open->fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return kSocketError;
        WriteRecord(local, name, nameLength);
        return 0;
    }

    OpenSocket* find(SOCKET s)
    {
        auto found = sockets_.find(s);
        return found == sockets_.end() ? nullptr : &found->second;
    }

    static int setReceiveTimeout(OpenSocket& open, uint32_t milliseconds)
    {
        if (IsUdp(open.kind)) {
            // The timeout is split for timeval, e.g. 2500 ms gives 2 s and 500000 us.
            const timeval wait{time_t(milliseconds / 1000), suseconds_t(milliseconds % 1000 * 1000)};
            if (::setsockopt(open.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return kSocketError;
        }
        // Stored even for UDP sockets, but only a listener's stored value bounds receiveIcmpError.
        open.receiveTimeoutMs = milliseconds;
        return 0;
    }

    template <class Family>
    std::optional<ProbeError<Family>> takeAnyQueuedError()
    {
        // Sockets are searched in handle order, so lower handles' errors are handed out first.
        for (auto& [handle, open] : sockets_) {
            if (open.kind != Family::kUdp) continue;
            if (auto error = TakeQueuedIcmpError<Family>(open.fd)) return error;
        }
        return std::nullopt;
    }

    // Waits until one of the family's UDP sockets has an ICMP error queued, at
    // most the listener's receive timeout (none when it is 0).
    template <class Family>
    int receiveIcmpError(const OpenSocket& listener, char* buffer, int length,
                         typename Family::Record* from, int* fromLength)
    {
        // The deadline is computed once, so repeated wakeups do not extend the total wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(listener.receiveTimeoutMs);
        for (;;) {
            if (std::optional<ProbeError<Family>> error = takeAnyQueuedError<Family>()) {
                const std::vector<uint8_t> message = AsRawMessage(*error);
                // A buffer shorter than the rebuilt message gets only its first bytes; the rest is
                // dropped and the shorter count is returned.
                const size_t count = std::min(message.size(), size_t(length));
                std::memcpy(buffer, message.data(), count);
                WriteRecord(Family::SenderOf(*error), from, fromLength);
                return int(count);
            }
            int waitMs = -1;
            if (listener.receiveTimeoutMs > 0) {
                // Rounding up keeps a remainder such as 0.3 ms a 1 ms wait instead of a 0 that
                // would end the wait early.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) return kSocketError;
                waitMs = int(left.count());
            }
            // A wakeup only means some socket may have an error queued; the loop checks again and
            // waits again if it was not an ICMP one.
            if (!waitForErrors(Family::kUdp, waitMs)) return kSocketError;
        }
    }

    // False when the time ran out or the wait failed.
    bool waitForErrors(Kind udpKind, int waitMs)
    {
        std::vector<pollfd> watched;
        for (auto& [handle, open] : sockets_)
            if (open.kind == udpKind) watched.push_back({open.fd, 0, 0});  // errors are always reported
        const int ready = ::poll(watched.data(), watched.size(), waitMs);
        // An interrupted wait counts as a wakeup, so the caller retries with the time it has left.
        return ready > 0 || (ready < 0 && errno == EINTR);
    }
};

SocketService*& scriptedSockets()
{
    // When set, every call goes to this scripted service; handles from one service mean nothing to
    // the other.
    static SocketService* service = nullptr;
    return service;
}

SocketService& sockets()
{
    static SystemSockets system;
    // Chosen again on each call, so SetSocketService takes effect at once.
    return scriptedSockets() ? *scriptedSockets() : system;
}

}  // namespace

// The parentheses keep the C library's htons macro from expanding here.
uint16_t(htons)(uint16_t hostShort)
{
    // On big-endian hosts network order is host order; elsewhere the two bytes swap, e.g. 0x1234
    // becomes 0x3412.
    if constexpr (std::endian::native == std::endian::big) return hostShort;
    return uint16_t((hostShort << 8) | (hostShort >> 8));
}

SOCKET socket(int af, int type, int protocol)
{
    return sockets().socket(af, type, protocol);
}

int setsockopt(SOCKET s, int level, int optionName, const char* optionValue, int optionLength)
{
    return sockets().setsockopt(s, level, optionName, optionValue, optionLength);
}

int bind(SOCKET s, const sockaddr_in* name, int nameLength)
{
    return sockets().bind(s, name, nameLength);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to, int toLength)
{
    return sockets().sendto(s, buffer, length, flags, to, toLength);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from, int* fromLength)
{
    return sockets().recvfrom(s, buffer, length, flags, from, fromLength);
}

int getsockname(SOCKET s, sockaddr_in* name, int* nameLength)
{
    return sockets().getsockname(s, name, nameLength);
}

int closesocket(SOCKET s)
{
    return sockets().closesocket(s);
}

int bind(SOCKET s, const sockaddr_in6* name, int nameLength)
{
    return sockets().bind6(s, name, nameLength);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in6* to, int toLength)
{
    return sockets().sendto6(s, buffer, length, flags, to, toLength);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in6* from, int* fromLength)
{
    return sockets().recvfrom6(s, buffer, length, flags, from, fromLength);
}

int getsockname(SOCKET s, sockaddr_in6* name, int* nameLength)
{
    return sockets().getsockname6(s, name, nameLength);
}

// These defaults make a service that overrides only the IPv4 calls reject every IPv6 call.
int SocketService::bind6(SOCKET, const sockaddr_in6*, int)
{
    return kSocketError;
}

int SocketService::sendto6(SOCKET, const char*, int, int, const sockaddr_in6*, int)
{
    return kSocketError;
}

int SocketService::recvfrom6(SOCKET, char*, int, int, sockaddr_in6*, int*)
{
    return kSocketError;
}

int SocketService::getsockname6(SOCKET, sockaddr_in6*, int*)
{
    return kSocketError;
}

int WSAGetLastError()
{
    return lastError.load();
}

void WSASetLastError(int error)
{
    lastError.store(error);
}

void SetSocketService(SocketService* service)
{
    // The seam state is noted before the switch, whether a service is being installed or cleared.
    platform::NoteScriptedSeam(platform::Seam::Sockets, service != nullptr);
    scriptedSockets() = service;
}

}  // namespace winsock
