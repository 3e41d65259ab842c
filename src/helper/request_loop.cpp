#include "helper/request_loop.h"

#include "platform/net/packet.h"
#include "platform/net/packet6.h"
#include "platform/net/probe_protocol.h"
#include "platform/net/round_trip.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace helper {

namespace {

using packet::Ipv6Bytes;
using probe_protocol::Answer;
using probe_protocol::EchoRequest;
using probe_protocol::MonotonicMicroseconds;
using probe_protocol::Outcome;

// A token bucket: at most kBurst echoes at once, kEchoesPerSecond sustained.
// A 30-hop trace sends its 120 echoes together, and a monitor about 30 echoes
// a round every 0.1 s; far more than that is no trace but a flood. The budget
// holds per helper process.
constexpr double kEchoesPerSecond = probe_protocol::kHelperEchoesPerSecond;
constexpr double kBurst = 128;
// Messages read from one socket before the loop looks at its other inputs.
constexpr int kReadsPerTurn = 64;

bool WriteAll(const std::string& text)
{
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += size_t(n);
    }
    return true;
}

Answer Refusal(uint32_t tag, std::string reason)
{
    return {tag, Outcome::Error, 0, 0, 0, {}, std::move(reason), {}};
}

class RateLimit {
public:
    // Microseconds until one more echo is allowed; 0 when it is now.
    int64_t MicrosecondsToNext()
    {
        Refill();
        return tokens_ >= 1 ? 0 : int64_t(std::ceil((1 - tokens_) / kEchoesPerSecond * 1e6));
    }

    // Spends one echo; only when MicrosecondsToNext() is 0.
    void Take() { tokens_ -= 1; }

private:
    void Refill()
    {
        const int64_t now = MonotonicMicroseconds();
        tokens_ = std::min(kBurst, tokens_ + double(now - last_) * kEchoesPerSecond / 1e6);
        last_ = now;
    }
    double tokens_ = kBurst;
    int64_t last_ = MonotonicMicroseconds();
};

// An echo sent and not yet answered.
struct Pending {
    uint32_t tag = 0;
    uint32_t destination = 0;
    std::optional<Ipv6Bytes> destination6;
    int64_t sentMicroseconds = 0;  // monotonic
    timespec sentWallClock{};      // for the kernel's receive stamp
    int64_t deadlineMicroseconds = 0;
};

// A message read from a raw socket that names one of our echoes: its
// sequence, the address that echo went to, and the answer it gives.
struct Heard {
    uint16_t sequence = 0;
    uint32_t about = 0;
    std::optional<Ipv6Bytes> about6;
    Answer answer;
};

struct Received {
    packet::Bytes bytes;
    Ipv6Bytes sender6{};
    int hopLimit = 0;
    std::optional<timespec> stamp;
    int64_t readMicroseconds = 0;  // monotonic
    timespec readWallClock{};      // to tell how long ago the stamp was
};

// The message types and quoted protocol of one family.
struct Family {
    uint8_t reply, exceeded, unreachable, protocol;
};

constexpr Family kIcmp{packet::kIcmpEchoReply, packet::kIcmpTimeExceeded, packet::kIcmpDestinationUnreachable,
                       packet::kProtocolIcmp};
// Packet too big is no answer the window knows: our echoes are small.
constexpr Family kIcmp6{packet::kIcmp6EchoReply, packet::kIcmp6TimeExceeded,
                        packet::kIcmp6DestinationUnreachable, packet::kProtocolIcmpv6};

void SetAbout(Heard& heard, uint32_t address)
{
    heard.about = address;
}

void SetAbout(Heard& heard, const Ipv6Bytes& address)
{
    heard.about6 = address;
}

// An echo reply with our id is about the address that sent it; an error
// quoting our echo request about the destination it names.
template <class Address, class Quoted>
std::optional<Heard> Hear(const Family& family, const packet::IcmpHeader& header, packet::Bytes body,
                          const std::optional<Quoted>& quoted, const Address& sender, uint8_t hops, uint16_t echoId)
{
    Heard heard;
    if (header.type == family.reply) {
        if (header.id != echoId) return std::nullopt;
        heard.sequence = header.sequence;
        SetAbout(heard, sender);
        heard.answer.outcome = Outcome::Reply;
        heard.answer.ttlOrCode = hops;
        heard.answer.data.assign(body.begin(), body.end());
        return heard;
    }
    const bool exceeded = header.type == family.exceeded;
    if ((!exceeded && header.type != family.unreachable) || !quoted || quoted->protocol != family.protocol ||
        quoted->echoId != echoId)
        return std::nullopt;
    heard.sequence = quoted->echoSequence;
    SetAbout(heard, quoted->destination);
    heard.answer.outcome = exceeded ? Outcome::Exceeded : Outcome::Unreachable;
    heard.answer.ttlOrCode = header.code;
    return heard;
}

std::optional<Heard> HearIcmp(const Received& received, uint16_t echoId)
{
    const auto packet = packet::ParseIcmpPacket(received.bytes);
    if (!packet) return std::nullopt;
    auto heard = Hear(kIcmp, packet->icmp.header, packet->icmp.body, packet->icmp.quoted, packet->ip.source,
                      packet->ip.ttl, echoId);
    if (heard) heard->answer.from = packet->ip.source;
    return heard;
}

std::optional<Heard> HearIcmp6(const Received& received, uint16_t echoId)
{
    const auto message = packet::ParseIcmp6Message(received.bytes);
    if (!message) return std::nullopt;
    auto heard = Hear(kIcmp6, message->header, message->body, message->quoted, received.sender6,
                      uint8_t(received.hopLimit), echoId);
    if (heard) heard->answer.from6 = received.sender6;
    return heard;
}

bool IsAbout(const Heard& heard, const Pending& pending)
{
    return pending.destination6 ? heard.about6 == pending.destination6
                                : !heard.about6 && heard.about == pending.destination;
}

double MillisecondsBetween(const timespec& from, const timespec& to)
{
    return double(to.tv_sec - from.tv_sec) * 1e3 + double(to.tv_nsec - from.tv_nsec) / 1e6;
}

// Monotonic microseconds from the send to the read, refined by the kernel's
// receive stamp as the program's own sockets refine theirs: to the answer's
// arrival, however long it waited behind others to be read.
uint32_t RoundTripMicroseconds(const Pending& pending, const Received& received)
{
    const double monotonicMs = double(received.readMicroseconds - pending.sentMicroseconds) / 1e3;
    std::optional<double> stampedMs;
    double stampAgeMs = 0;
    if (received.stamp) {
        stampedMs = MillisecondsBetween(pending.sentWallClock, *received.stamp);
        stampAgeMs = MillisecondsBetween(*received.stamp, received.readWallClock);
    }
    const double ms = icmp::ArrivalRoundTripMs(monotonicMs, stampedMs, stampAgeMs);
    return uint32_t(std::clamp(std::round(ms * 1e3), 0.0, double(UINT32_MAX)));
}

// The stamp and hop limit from a message's control data.
void ReadControl(msghdr& message, Received& received)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            received.stamp = stamp;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
                   c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&received.hopLimit, CMSG_DATA(c), sizeof(int));
        }
    }
}

class RequestLoop {
public:
    explicit RequestLoop(const RawSockets& sockets) : sockets_(sockets) {}

    void Run()
    {
        for (;;) {
            // While the rate limit holds a request back, the rest of the input stays unread.
            const bool held = HoldsWholeLine();
            pollfd inputs[] = {{held ? -1 : STDIN_FILENO, POLLIN, 0},
                               {sockets_.icmp, POLLIN, 0},
                               {sockets_.icmp6, POLLIN, 0}};
            if (poll(inputs, 3, MillisecondsToWait(held)) < 0 && errno != EINTR) return;
            // Answers first, so that one which came in time is never reported as a timeout.
            if ((inputs[1].revents & POLLIN) && !ReadAnswers(sockets_.icmp, false)) return;
            if ((inputs[2].revents & POLLIN) && !ReadAnswers(sockets_.icmp6, true)) return;
            if (!AnswerExpired()) return;
            if (inputs[0].revents && !ReadInput()) return;
            if (!TakeLines()) return;
        }
    }

private:
    bool HoldsWholeLine() const { return input_.find('\n') != std::string::npos; }

    // Until the next echo's deadline, or the rate limit's next echo when a
    // request is held back; -1 for no end.
    int MillisecondsToWait(bool held)
    {
        int64_t wait = held ? rate_.MicrosecondsToNext() : -1;
        if (!pending_.empty()) {
            const auto next = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.deadlineMicroseconds < b.second.deadlineMicroseconds;
            });
            const int64_t left = std::max<int64_t>(0, next->second.deadlineMicroseconds - MonotonicMicroseconds());
            wait = wait < 0 ? left : std::min(wait, left);
        }
        return wait < 0 ? -1 : int((wait + 999) / 1000);
    }

    bool AnswerExpired()
    {
        const int64_t now = MonotonicMicroseconds();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadlineMicroseconds > now) {
                ++it;
                continue;
            }
            if (!WriteAll(probe_protocol::FormatAnswer({it->second.tag, Outcome::Timeout, 0, 0, 0, {}, {}, {}})))
                return false;
            it = pending_.erase(it);
        }
        return true;
    }

    // Reads what the socket holds; what answers no pending echo is dropped.
    bool ReadAnswers(int fd, bool ipv6)
    {
        for (int i = 0; i < kReadsPerTurn; ++i) {
            uint8_t buffer[4096];
            alignas(cmsghdr) uint8_t control[256];
            sockaddr_in6 from{};
            iovec data{buffer, sizeof buffer};
            msghdr message{&from, sizeof from, &data, 1, control, sizeof control, 0};
            const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
            if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            Received received{{buffer, size_t(size)}, {}, 0, std::nullopt, MonotonicMicroseconds(), {}};
            clock_gettime(CLOCK_REALTIME, &received.readWallClock);
            std::memcpy(received.sender6.data(), &from.sin6_addr, 16);
            ReadControl(message, received);
            const auto heard = ipv6 ? HearIcmp6(received, sockets_.echoId) : HearIcmp(received, sockets_.echoId);
            if (heard && !Deliver(*heard, received)) return false;
        }
        return true;
    }

    bool Deliver(const Heard& heard, const Received& received)
    {
        const auto found = pending_.find(heard.sequence);
        if (found == pending_.end() || !IsAbout(heard, found->second)) return true;
        probe_protocol::Answer answer = heard.answer;
        answer.tag = found->second.tag;
        answer.microseconds = RoundTripMicroseconds(found->second, received);
        pending_.erase(found);
        return WriteAll(probe_protocol::FormatAnswer(answer));
    }

    // Reads what standard input holds; false at its end.
    bool ReadInput()
    {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) return errno == EINTR;
        if (n == 0) return false;
        input_.append(chunk, size_t(n));
        if (HoldsWholeLine() || input_.size() <= probe_protocol::kMaxRequestLine) return true;
        // A line longer than any request is refused once and skipped to its end.
        const bool told = discarding_ || WriteAll(probe_protocol::FormatAnswer(Refusal(0, "too-long")));
        discarding_ = true;
        input_.clear();
        return told;
    }

    // Takes the whole lines read while the rate limit allows; a refused line
    // costs nothing.
    bool TakeLines()
    {
        size_t newline;
        while ((newline = input_.find('\n')) != std::string::npos) {
            const std::string line = input_.substr(0, newline);
            if (discarding_) {
                input_.erase(0, newline + 1);
                discarding_ = false;
                continue;
            }
            const auto parsed =
                probe_protocol::ParseRequest({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
            if (parsed.request && rate_.MicrosecondsToNext() > 0) return true;
            input_.erase(0, newline + 1);
            const std::string failure = parsed.request ? Send(*parsed.request) : parsed.refusal;
            if (!failure.empty() && !WriteAll(probe_protocol::FormatAnswer(Refusal(parsed.tag, failure))))
                return false;
        }
        return true;
    }

    // Sends the echo and keeps it pending; why not when it could not be sent.
    std::string Send(const EchoRequest& request)
    {
        const bool ipv6 = request.destination6.has_value();
        if (ipv6 && sockets_.icmp6 < 0) return "no-ipv6-socket";
        rate_.Take();
        const uint16_t sequence = ++sequence_;
        const int hops = request.ttl;
        Pending pending{request.tag, request.destination, request.destination6, 0, {}, 0};
        sockaddr_in to{};
        sockaddr_in6 to6{};
        std::vector<uint8_t> bytes;
        if (ipv6) {
            setsockopt(sockets_.icmp6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
            // The kernel fills in an ICMPv6 socket's checksum.
            bytes = request.checksum
                        ? *packet::BuildFlowEcho6Request(sockets_.echoId, sequence, request.payload, *request.checksum)
                        : packet::BuildEcho6Request(sockets_.echoId, sequence, request.payload);
            to6.sin6_family = AF_INET6;
            std::memcpy(&to6.sin6_addr, request.destination6->data(), 16);
            to6.sin6_scope_id = request.zone;
        } else {
            setsockopt(sockets_.icmp, SOL_IP, IP_TTL, &hops, sizeof hops);
            bytes = request.checksum
                        ? *packet::BuildFlowEchoRequest(sockets_.echoId, sequence, request.payload, *request.checksum)
                        : packet::BuildEchoRequest(sockets_.echoId, sequence, request.payload);
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = request.destination;
        }
        clock_gettime(CLOCK_REALTIME, &pending.sentWallClock);
        pending.sentMicroseconds = MonotonicMicroseconds();
        const ssize_t sent = ipv6 ? sendto(sockets_.icmp6, bytes.data(), bytes.size(), 0,
                                           reinterpret_cast<const sockaddr*>(&to6), sizeof to6)
                                  : sendto(sockets_.icmp, bytes.data(), bytes.size(), 0,
                                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Without SO_BROADCAST the kernel refuses any broadcast destination.
        if (sent < 0) return errno == EACCES ? "not-unicast" : "send-failed";
        pending.deadlineMicroseconds = pending.sentMicroseconds + int64_t(request.timeoutMs) * 1000;
        pending_[sequence] = std::move(pending);
        return {};
    }

    const RawSockets sockets_;
    RateLimit rate_;
    std::string input_;
    bool discarding_ = false;
    uint16_t sequence_ = 0;
    std::map<uint16_t, Pending> pending_;  // by echo sequence
};

}  // namespace

void Serve(const RawSockets& sockets)
{
    RequestLoop(sockets).Run();
}

}  // namespace helper
