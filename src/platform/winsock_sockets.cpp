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

enum class Kind { Udp, IcmpListener, Udp6, Icmp6Listener };

bool IsUdp(Kind kind)
{
    return kind == Kind::Udp || kind == Kind::Udp6;
}

struct OpenSocket {
    Kind kind;
    int fd = -1;  // the UDP socket; a listener has none
    uint32_t receiveTimeoutMs = 0;
};

bool IsIpv4Record(const sockaddr_in* record, int length)
{
    return record && length >= int(sizeof(sockaddr_in)) && record->sin_family == kAfInet;
}

::sockaddr_in ToSystem(const sockaddr_in& record)
{
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = record.sin_port;
    address.sin_addr.s_addr = record.sin_addr.s_addr;
    return address;
}

void WriteRecord(const ::sockaddr_in& address, sockaddr_in* record, int* length)
{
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
    sockaddr_in6 record{kAfInet6, address.sin6_port, address.sin6_flowinfo, {}, address.sin6_scope_id};
    std::memcpy(record.sin6_addr.Byte.data(), &address.sin6_addr, 16);
    return record;
}

void WriteRecord(const ::sockaddr_in6& address, sockaddr_in6* record, int* length)
{
    if (!record || !length || *length < int(sizeof(sockaddr_in6))) return;
    *record = FromSystem(address);
    *length = sizeof(sockaddr_in6);
}

// One ICMP error from a UDP socket's error queue; addresses and ports in
// network byte order.
struct ProbeError {
    uint8_t type;
    uint8_t code;
    uint32_t offender;
    uint32_t localAddress;
    uint16_t localPort;
    uint32_t destinationAddress;
    uint16_t destinationPort;
};

// Reads one entry of a UDP socket's error queue without waiting. Errors that
// did not come from an ICMP message (local ones) are passed over.
std::optional<ProbeError> TakeQueuedIcmpError(int fd)
{
    for (;;) {
        alignas(cmsghdr) char control[256];
        ::sockaddr_in destination{};
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            const std::optional<platform::QueuedIcmpError> error = platform::IcmpErrorIn(*c);
            if (!error) continue;
            ::sockaddr_in local{};
            socklen_t localLength = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
            return ProbeError{error->type,          error->code,    error->offender,
                              local.sin_addr.s_addr, local.sin_port, destination.sin_addr.s_addr,
                              destination.sin_port};
        }
    }
}

// The error as a raw ICMP socket shows it: IPv4 header, ICMP error, quoted
// IPv4 and UDP headers. The error queue does not tell the message's own TTL.
std::vector<uint8_t> AsRawIcmpPacket(const ProbeError& error)
{
    constexpr uint8_t kPresentedTtl = 64;
    packet::QuotedDatagram quoted;
    quoted.source = error.localAddress;
    quoted.destination = error.destinationAddress;
    quoted.protocol = packet::kProtocolUdp;
    quoted.sourcePort = ntohs(error.localPort);
    quoted.destinationPort = ntohs(error.destinationPort);
    const std::vector<uint8_t> icmp = packet::BuildIcmpError(error.type, error.code, quoted);
    return packet::BuildIpv4Packet(error.offender, error.localAddress, packet::kProtocolIcmp,
                                   kPresentedTtl, icmp);
}

// The IPv6 counterpart: an ICMPv6 error queued on an IPv6 UDP socket.
struct Probe6Error {
    uint8_t type;
    uint8_t code;
    packet::Ipv6Bytes offender;
    ::sockaddr_in6 local;
    ::sockaddr_in6 destination;
};

std::optional<Probe6Error> TakeQueuedIcmp6Error(int fd)
{
    for (;;) {
        alignas(cmsghdr) char control[256];
        ::sockaddr_in6 destination{};
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            const std::optional<platform::QueuedIcmp6Error> error = platform::Icmp6ErrorIn(*c);
            if (!error) continue;
            ::sockaddr_in6 local{};
            socklen_t localLength = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
            return Probe6Error{error->type, error->code, error->offender, local, destination};
        }
    }
}

packet::Ipv6Bytes BytesOf(const ::in6_addr& address)
{
    packet::Ipv6Bytes bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

// The error as a raw ICMPv6 socket shows it: the ICMPv6 error quoting the
// IPv6 and UDP headers of the datagram.
std::vector<uint8_t> AsRawIcmp6Message(const Probe6Error& error)
{
    packet::QuotedDatagram6 quoted;
    quoted.source = BytesOf(error.local.sin6_addr);
    quoted.destination = BytesOf(error.destination.sin6_addr);
    quoted.protocol = packet::kProtocolUdp;
    quoted.sourcePort = ntohs(error.local.sin6_port);
    quoted.destinationPort = ntohs(error.destination.sin6_port);
    return packet::BuildIcmp6Error(error.type, error.code, error.offender, quoted.source, quoted);
}

// An error queued before a datagram leaves cannot be that datagram's answer;
// dropping it also clears the pending socket error that would fail the send.
void DiscardQueuedErrors(int fd)
{
    // Entries of the other family are passed over, so either socket's queue empties.
    while (TakeQueuedIcmpError(fd)) {
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
}

class SystemSockets final : public SocketService {
public:
    SOCKET socket(int af, int type, int protocol) override
    {
        if (af == kAfInet6) return openIpv6(type, protocol);
        if (af != kAfInet) return kInvalidSocket;
        if (type == kSockRaw && protocol == kIpprotoIcmp) return add({Kind::IcmpListener});
        if (type != kSockDgram || (protocol != 0 && protocol != kIpprotoUdp)) return kInvalidSocket;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) return kInvalidSocket;
        const int on = 1;
        if (::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
            ::close(fd);
            return kInvalidSocket;
        }
        return add({Kind::Udp, fd});
    }

    int setsockopt(SOCKET s, int level, int optionName, const char* optionValue,
                   int optionLength) override
    {
        OpenSocket* open = find(s);
        if (!open || !optionValue || optionLength < 4) return kSocketError;
        uint32_t value;
        std::memcpy(&value, optionValue, 4);
        if (level == kSolSocket && optionName == kSoRcvtimeo) return setReceiveTimeout(*open, value);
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
        return kSocketError;
    }

    int bind(SOCKET s, const sockaddr_in* name, int nameLength) override
    {
        OpenSocket* open = find(s);
        if (!open || IsIpv6Kind(open->kind) || !IsIpv4Record(name, nameLength)) return kSocketError;
        if (open->kind == Kind::IcmpListener) return 0;  // it receives for all local addresses
        const ::sockaddr_in address = ToSystem(*name);
        return ::bind(open->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? 0
                   : kSocketError;
    }

    int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to,
               int toLength) override
    {
        OpenSocket* open = find(s);
        if (!open || open->kind != Kind::Udp || flags != 0 || length < 0 || !IsIpv4Record(to, toLength))
            return kSocketError;
        DiscardQueuedErrors(open->fd);
        const ::sockaddr_in address = ToSystem(*to);
        const ssize_t sent = ::sendto(open->fd, buffer, size_t(length), 0,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return sent < 0 ? kSocketError : int(sent);
    }

    int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                 int* fromLength) override
    {
        OpenSocket* open = find(s);
        if (!open || flags != 0 || length < 0) return kSocketError;
        if (IsIpv6Kind(open->kind)) return kSocketError;
        if (open->kind == Kind::IcmpListener) return receiveIcmpError(*open, buffer, length, from, fromLength);
        ::sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(open->fd, buffer, size_t(length), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) return kSocketError;
        WriteRecord(sender, from, fromLength);
        return int(received);
    }

    int getsockname(SOCKET s, sockaddr_in* name, int* nameLength) override
    {
        OpenSocket* open = find(s);
        if (!open || IsIpv6Kind(open->kind) || !name || !nameLength || *nameLength < int(sizeof(sockaddr_in)))
            return kSocketError;
        ::sockaddr_in local{};
        socklen_t localLength = sizeof local;
        if (open->kind == Kind::Udp &&
            ::getsockname(open->fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return kSocketError;
        WriteRecord(local, name, nameLength);
        return 0;
    }

    int closesocket(SOCKET s) override
    {
        auto found = sockets_.find(s);
        if (found == sockets_.end()) return kSocketError;
        if (found->second.fd >= 0) ::close(found->second.fd);
        sockets_.erase(found);
        return 0;
    }

    int bind6(SOCKET s, const sockaddr_in6* name, int nameLength) override
    {
        OpenSocket* open = find(s);
        if (!open || !IsIpv6Kind(open->kind) || !IsIpv6Record(name, nameLength)) return kSocketError;
        if (open->kind == Kind::Icmp6Listener) return 0;
        const ::sockaddr_in6 address = ToSystem(*name);
        return ::bind(open->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? 0
                   : kSocketError;
    }

    int sendto6(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in6* to,
                int toLength) override
    {
        OpenSocket* open = find(s);
        if (!open || open->kind != Kind::Udp6 || flags != 0 || length < 0 || !IsIpv6Record(to, toLength))
            return kSocketError;
        DiscardQueuedErrors(open->fd);
        const ::sockaddr_in6 address = ToSystem(*to);
        const ssize_t sent = ::sendto(open->fd, buffer, size_t(length), 0,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return sent < 0 ? kSocketError : int(sent);
    }

    int recvfrom6(SOCKET s, char* buffer, int length, int flags, sockaddr_in6* from,
                  int* fromLength) override
    {
        OpenSocket* open = find(s);
        if (!open || !IsIpv6Kind(open->kind) || flags != 0 || length < 0) return kSocketError;
        if (open->kind == Kind::Icmp6Listener)
            return receiveIcmp6Error(*open, buffer, length, from, fromLength);
        ::sockaddr_in6 sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(open->fd, buffer, size_t(length), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) return kSocketError;
        WriteRecord(sender, from, fromLength);
        return int(received);
    }

    int getsockname6(SOCKET s, sockaddr_in6* name, int* nameLength) override
    {
        OpenSocket* open = find(s);
        if (!open || !IsIpv6Kind(open->kind) || !name || !nameLength ||
            *nameLength < int(sizeof(sockaddr_in6)))
            return kSocketError;
        ::sockaddr_in6 local{};
        socklen_t localLength = sizeof local;
        if (open->kind == Kind::Udp6 &&
            ::getsockname(open->fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return kSocketError;
        WriteRecord(local, name, nameLength);
        return 0;
    }

private:
    std::map<SOCKET, OpenSocket> sockets_;
    SOCKET nextHandle_ = 1;

    SOCKET add(OpenSocket open)
    {
        if (nextHandle_ == kInvalidSocket) nextHandle_ = 1;
        const SOCKET handle = nextHandle_++;
        sockets_[handle] = open;
        return handle;
    }

    static bool IsIpv6Kind(Kind kind) { return kind == Kind::Udp6 || kind == Kind::Icmp6Listener; }

    SOCKET openIpv6(int type, int protocol)
    {
        if (type == kSockRaw && protocol == kIpprotoIcmpv6) return add({Kind::Icmp6Listener});
        if (type != kSockDgram || (protocol != 0 && protocol != kIpprotoUdp)) return kInvalidSocket;
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) return kInvalidSocket;
        const int on = 1;
        if (::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) {
            ::close(fd);
            return kInvalidSocket;
        }
        return add({Kind::Udp6, fd});
    }

    OpenSocket* find(SOCKET s)
    {
        auto found = sockets_.find(s);
        return found == sockets_.end() ? nullptr : &found->second;
    }

    static int setReceiveTimeout(OpenSocket& open, uint32_t milliseconds)
    {
        if (IsUdp(open.kind)) {
            const timeval wait{time_t(milliseconds / 1000), suseconds_t(milliseconds % 1000 * 1000)};
            if (::setsockopt(open.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return kSocketError;
        }
        open.receiveTimeoutMs = milliseconds;
        return 0;
    }

    std::optional<ProbeError> takeAnyQueuedError()
    {
        for (auto& [handle, open] : sockets_) {
            if (open.kind != Kind::Udp) continue;
            if (auto error = TakeQueuedIcmpError(open.fd)) return error;
        }
        return std::nullopt;
    }

    // Waits until one of the UDP sockets has an ICMP error queued, at most the
    // listener's receive timeout (none when it is 0).
    int receiveIcmpError(const OpenSocket& listener, char* buffer, int length, sockaddr_in* from,
                         int* fromLength)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(listener.receiveTimeoutMs);
        for (;;) {
            if (std::optional<ProbeError> error = takeAnyQueuedError()) {
                const std::vector<uint8_t> message = AsRawIcmpPacket(*error);
                const size_t count = std::min(message.size(), size_t(length));
                std::memcpy(buffer, message.data(), count);
                ::sockaddr_in sender{};
                sender.sin_addr.s_addr = error->offender;
                WriteRecord(sender, from, fromLength);
                return int(count);
            }
            int waitMs = -1;
            if (listener.receiveTimeoutMs > 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) return kSocketError;
                waitMs = int(left.count());
            }
            if (!waitForErrors(Kind::Udp, waitMs)) return kSocketError;
        }
    }

    std::optional<Probe6Error> takeAnyQueuedIcmp6Error()
    {
        for (auto& [handle, open] : sockets_) {
            if (open.kind != Kind::Udp6) continue;
            if (auto error = TakeQueuedIcmp6Error(open.fd)) return error;
        }
        return std::nullopt;
    }

    int receiveIcmp6Error(const OpenSocket& listener, char* buffer, int length, sockaddr_in6* from,
                          int* fromLength)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(listener.receiveTimeoutMs);
        for (;;) {
            if (std::optional<Probe6Error> error = takeAnyQueuedIcmp6Error()) {
                const std::vector<uint8_t> message = AsRawIcmp6Message(*error);
                const size_t count = std::min(message.size(), size_t(length));
                std::memcpy(buffer, message.data(), count);
                ::sockaddr_in6 sender{};
                sender.sin6_family = AF_INET6;
                std::memcpy(&sender.sin6_addr, error->offender.data(), 16);
                sender.sin6_scope_id = error->local.sin6_scope_id;
                WriteRecord(sender, from, fromLength);
                return int(count);
            }
            int waitMs = -1;
            if (listener.receiveTimeoutMs > 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) return kSocketError;
                waitMs = int(left.count());
            }
            if (!waitForErrors(Kind::Udp6, waitMs)) return kSocketError;
        }
    }

    // False when the time ran out or the wait failed.
    bool waitForErrors(Kind udpKind, int waitMs)
    {
        std::vector<pollfd> watched;
        for (auto& [handle, open] : sockets_)
            if (open.kind == udpKind) watched.push_back({open.fd, 0, 0});  // errors are always reported
        const int ready = ::poll(watched.data(), watched.size(), waitMs);
        return ready > 0 || (ready < 0 && errno == EINTR);
    }
};

SocketService*& scriptedSockets()
{
    static SocketService* service = nullptr;
    return service;
}

SocketService& sockets()
{
    static SystemSockets system;
    return scriptedSockets() ? *scriptedSockets() : system;
}

}  // namespace

// The parentheses keep the C library's htons macro from expanding here.
uint16_t(htons)(uint16_t hostShort)
{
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

void SetSocketService(SocketService* service)
{
    platform::NoteScriptedSeam(platform::Seam::Sockets, service != nullptr);
    scriptedSockets() = service;
}

}  // namespace winsock
