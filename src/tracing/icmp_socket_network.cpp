// The ICMP network over one socket of its own: a ping socket (the kernel
// chooses the echo id, its bound port, and matches replies and errors to it)
// or a raw socket (our own random id; every ICMP message of the host arrives
// and is matched here).

#include "platform/net/echo_socket.h"
#include "platform/net/error_queue.h"
#include "tracing/icmp_flow.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace tracing::icmp_flow {

namespace {

using icmp_answers::Address;

// Messages read from one queue in one Wait, so a flood cannot hold it.
constexpr int kMostReadsPerQueue = 256;
// Linux's own ICMP type filter on a raw IPv4 socket (<linux/icmp.h> clashes
// with <netinet/ip_icmp.h>): a set bit blocks that type.
constexpr int kIcmpFilter = 1;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress AddressOf(const Target& target)
{
    SocketAddress address;
    if (target.ipv6) {
        auto& to = reinterpret_cast<sockaddr_in6&>(address.storage);
        to.sin6_family = AF_INET6;
        std::memcpy(&to.sin6_addr, target.address6.bytes.data(), 16);
        to.sin6_scope_id = target.address6.scopeId;
        address.length = sizeof to;
    } else {
        auto& to = reinterpret_cast<sockaddr_in&>(address.storage);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = target.address4;
        address.length = sizeof to;
    }
    return address;
}

Address SenderOf(const sockaddr_storage& name, bool ipv6)
{
    if (!ipv6) return icmp_answers::FromIpv4(reinterpret_cast<const sockaddr_in&>(name).sin_addr.s_addr);
    Address bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(name).sin6_addr, bytes.size());
    return bytes;
}

// The id the kernel gives a ping socket's echoes: the port it is bound to.
std::optional<uint16_t> BindPingSocket(int fd, bool ipv6)
{
    sockaddr_storage any{};
    any.ss_family = ipv6 ? AF_INET6 : AF_INET;
    const socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    socklen_t named = sizeof any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&any), &named) != 0)
        return std::nullopt;
    const in_port_t port = ipv6 ? reinterpret_cast<sockaddr_in6&>(any).sin6_port
                                : reinterpret_cast<sockaddr_in&>(any).sin_port;
    return ntohs(port);
}

uint16_t RandomId()
{
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != sizeof id) id = uint16_t(getpid());
    return id;
}

// Only the messages that can answer an echo reach a raw socket.
void FilterRawSocket(int fd, bool ipv6)
{
    if (ipv6) return icmp::FilterRawIcmp6Socket(fd);
    const uint32_t blocked = ~((1u << packet::kIcmpEchoReply) | (1u << packet::kIcmpDestinationUnreachable) |
                               (1u << packet::kIcmpTimeExceeded));
    setsockopt(fd, SOL_RAW, kIcmpFilter, &blocked, sizeof blocked);
}

class SocketFlow final : public IcmpNetwork {
public:
    SocketFlow(const Target& target, int fd, bool raw, uint16_t id)
        : target_(target), to_(AddressOf(target)), fd_(fd), raw_(raw),
          flow_{target.ipv6, target.bytes(), id}, checksum_(NewFlowChecksum())
    {
        icmp::SetOption(fd_, SOL_SOCKET, SO_TIMESTAMPNS, 1);
        if (raw_)
            FilterRawSocket(fd_, target.ipv6);
        else if (target.ipv6)
            icmp::SetOption(fd_, SOL_IPV6, IPV6_RECVERR, 1);
        else
            icmp::SetOption(fd_, SOL_IP, IP_RECVERR, 1);
    }
    ~SocketFlow() override { close(fd_); }
    SocketFlow(const SocketFlow&) = delete;
    SocketFlow& operator=(const SocketFlow&) = delete;

    IcmpPath path() const override { return raw_ ? IcmpPath::RawSocket : IcmpPath::PingSocket; }
    double NowMs() const override { return MonotonicMs(); }

    Sent Send(int ttl) override
    {
        const uint16_t sequence = NextSequence();
        const std::vector<uint8_t> echo = Echo(sequence);
        if (target_.ipv6)
            icmp::SetOption(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
        else
            icmp::SetOption(fd_, SOL_IP, IP_TTL, ttl);
        icmp::SendTimes sent = icmp::ReadClocksAtSend();
        ssize_t result = sendto(fd_, echo.data(), echo.size(), 0, to_.get(), to_.length);
        int error = errno;
        // A ping socket fails one send with the error of an ICMP message queued
        // for an earlier echo: that message is read (it may answer one) and
        // the send tried again.
        if (result < 0 && !raw_ && ReadQueue(true) > 0) {
            sent = icmp::ReadClocksAtSend();
            result = sendto(fd_, echo.data(), echo.size(), 0, to_.get(), to_.length);
            error = errno;
        }
        if (result < 0) return {-1, std::strerror(error)};
        const int probe = nextProbe_++;
        waiting_[sequence] = {probe, sent};
        return {probe, {}};
    }

    std::vector<Answer> Wait(int timeoutMs) override
    {
        if (ready_.empty()) {
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, std::max(timeoutMs, 0));
        }
        if (!raw_) ReadQueue(true);
        ReadQueue(false);
        return std::exchange(ready_, {});
    }

    void Forget(int probe) override
    {
        std::erase_if(waiting_, [probe](const auto& entry) { return entry.second.probe == probe; });
        std::erase_if(ready_, [probe](const Answer& answer) { return answer.probe == probe; });
    }

private:
    struct Waiting {
        int probe;
        icmp::SendTimes sent;
    };

    uint16_t NextSequence()
    {
        while (waiting_.contains(nextSequence_)) ++nextSequence_;
        return nextSequence_++;
    }

    // The echo as it goes out; a ping socket's kernel puts in its own id (our
    // flow's id already) and checksum (the one chosen here).
    std::vector<uint8_t> Echo(uint16_t sequence) const
    {
        const auto payload = TracePayload();
        return *(target_.ipv6 ? packet::BuildFlowEcho6Request(flow_.echoId, sequence, payload, checksum_)
                              : packet::BuildFlowEchoRequest(flow_.echoId, sequence, payload, checksum_));
    }

    // Reads what the queue holds, keeping the answers to waiting echoes;
    // the count of messages read.
    int ReadQueue(bool errorQueue)
    {
        int reads = 0;
        for (; reads < kMostReadsPerQueue; ++reads) {
            uint8_t data[1500];
            alignas(cmsghdr) uint8_t control[512];
            sockaddr_storage name{};
            msghdr message;
            const auto size = icmp::ReceiveOne(fd_, errorQueue, data, &name, sizeof name, control, message);
            if (!size) break;
            std::optional<timespec> stamp;
            std::optional<icmp_answers::QueuedError> error;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (const auto received = icmp::ReceiveStampIn(*c)) stamp = received;
                else if (auto queued = QueuedErrorIn(*c)) error = queued;
            }
            const packet::Bytes bytes(data, *size);
            const Address sender = SenderOf(name, target_.ipv6);
            std::optional<icmp_answers::Heard> heard;
            if (raw_) heard = icmp_answers::HearRaw(flow_, bytes, sender);
            else if (!errorQueue) heard = icmp_answers::HearPingReply(flow_, bytes, sender);
            else if (error) heard = icmp_answers::HearPingError(flow_, bytes, sender, *error);
            if (heard) Keep(*heard, stamp);
        }
        return reads;
    }

    std::optional<icmp_answers::QueuedError> QueuedErrorIn(const cmsghdr& control) const
    {
        if (target_.ipv6) {
            const auto error = platform::Icmp6ErrorIn(control);
            if (!error) return std::nullopt;
            return icmp_answers::QueuedError{error->type, error->code, error->offender};
        }
        const auto error = platform::IcmpErrorIn(control);
        if (!error) return std::nullopt;
        return icmp_answers::QueuedError{error->type, error->code, icmp_answers::FromIpv4(error->offender)};
    }

    void Keep(const icmp_answers::Heard& heard, const std::optional<timespec>& stamp)
    {
        const auto found = waiting_.find(heard.sequence);
        if (found == waiting_.end()) return;  // forgotten, answered already, or never sent
        const std::optional<double> roundTripMs = icmp::ArrivalRoundTripSince(found->second.sent, stamp);
        if (!roundTripMs) return;  // it came before the echo left: the answer to another
        ready_.push_back(
            {found->second.probe, heard.kind, AnswerAddressText(heard.from, target_.ipv6), *roundTripMs, {}});
        waiting_.erase(found);
    }

    const Target target_;
    const SocketAddress to_;
    const int fd_;
    const bool raw_;
    const icmp_answers::Flow flow_;
    const uint16_t checksum_;
    uint16_t nextSequence_ = 1;
    int nextProbe_ = 0;
    std::map<uint16_t, Waiting> waiting_;  // by echo sequence
    std::vector<Answer> ready_;            // read while sending, handed out by the next Wait
};

}  // namespace

std::unique_ptr<IcmpNetwork> SocketNetwork(const Target& target, int fd, bool raw)
{
    const auto id = raw ? std::optional(RandomId()) : BindPingSocket(fd, target.ipv6);
    if (!id) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<SocketFlow>(target, fd, raw, *id);
}

}  // namespace tracing::icmp_flow
