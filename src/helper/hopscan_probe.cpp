// hopscan-probe: the one file of Hopscan that holds a right (cap_net_raw).
// It opens its raw ICMP and ICMPv6 sockets, drops every right at once, and then only sends
// the echo requests the window asks for on standard input and hands back the
// answers to those echoes on standard output (see probe_protocol.h). It reads
// no files and no environment, and exits when its input closes.

#include "platform/packet.h"
#include "platform/packet6.h"
#include "platform/probe_protocol.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using probe_protocol::Answer;
using probe_protocol::EchoRequest;
using probe_protocol::MonotonicMicroseconds;
using probe_protocol::Outcome;

// The kernel's filter of a raw ICMP socket: a set bit drops that type.
constexpr int kIcmpFilterOption = 1;
struct IcmpFilter {
    uint32_t data;
};

// At most this many echoes a second, in bursts of at most kBurst.
constexpr double kEchoesPerSecond = 50;
constexpr double kBurst = 10;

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

int OpenRawSocket()
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
    const uint32_t wanted = 1u << packet::kIcmpEchoReply | 1u << packet::kIcmpDestinationUnreachable |
                            1u << packet::kIcmpTimeExceeded;
    const IcmpFilter filter{~wanted};
    setsockopt(fd, SOL_RAW, kIcmpFilterOption, &filter, sizeof filter);
    return fd;
}

// An IPv6 kernel may be absent: then only IPv4 echoes are served.
int OpenRawSocket6()
{
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) return -1;
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (const uint8_t type : {packet::kIcmp6EchoReply, packet::kIcmp6DestinationUnreachable,
                               packet::kIcmp6PacketTooBig, packet::kIcmp6TimeExceeded})
        ICMP6_FILTER_SETPASS(type, &filter);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    return fd;
}

// Every capability gone (permitted, effective, inheritable, ambient), the real
// ids for the saved ones, and no way to gain a right again through exec.
bool DropEveryRight()
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    cap_t none = cap_init();
    if (!none) return false;
    const bool dropped = cap_set_proc(none) == 0;
    if (setresgid(getgid(), getgid(), getgid()) != 0 || setresuid(getuid(), getuid(), getuid()) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        cap_free(none);
        return false;
    }
    cap_t now = cap_get_proc();
    const bool empty = dropped && now && cap_compare(now, none) == 0;
    cap_free(now);
    cap_free(none);
    return empty;
}

class RateLimit {
public:
    // Sleeps until one more echo is allowed.
    void Take()
    {
        Refill();
        if (tokens_ < 1) {
            const double waitSeconds = (1 - tokens_) / kEchoesPerSecond;
            const timespec pause{time_t(waitSeconds), long((waitSeconds - double(time_t(waitSeconds))) * 1e9)};
            nanosleep(&pause, nullptr);
            Refill();
        }
        tokens_ = tokens_ >= 1 ? tokens_ - 1 : 0;
    }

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

class Prober {
public:
    Prober(int fd, int fd6) : fd_(fd), fd6_(fd6), id_(uint16_t(getpid())) {}

    Answer Echo(const EchoRequest& request)
    {
        Answer answer{request.tag, Outcome::Error, 0, 0, 0, {}, {}, {}};
        if (request.destination6) {
            if (fd6_ < 0) {
                answer.reason = "no-ipv6-socket";
                return answer;
            }
            rate_.Take();
            return Echo6(request, answer);
        }
        rate_.Take();
        const uint16_t sequence = ++sequence_;
        const int ttl = request.ttl;
        setsockopt(fd_, SOL_IP, IP_TTL, &ttl, sizeof ttl);
        const auto bytes = packet::BuildEchoRequest(id_, sequence, request.payload);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = request.destination;
        const int64_t sent = MonotonicMicroseconds();
        if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            // Without SO_BROADCAST the kernel refuses any broadcast destination.
            answer.reason = errno == EACCES ? "not-unicast" : "send-failed";
            return answer;
        }
        return AwaitAnswer(fd_, sent, request.timeoutMs, answer, [&](packet::Bytes bytes, const sockaddr_storage&) {
            return Match(bytes, request.destination, sequence, answer);
        });
    }

private:
    // Waits until the request's timeout for a message that `matches` takes
    // as the answer; its round trip ends when it was read.
    template <class Matches>
    static Answer AwaitAnswer(int fd, int64_t sent, uint32_t timeoutMs, Answer& answer, Matches matches)
    {
        const int64_t deadline = sent + int64_t(timeoutMs) * 1000;
        for (int64_t now = sent; now < deadline; now = MonotonicMicroseconds()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int((deadline - now + 999) / 1000)) <= 0) continue;
            uint8_t buffer[4096];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t size = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (size <= 0) continue;
            const int64_t received = MonotonicMicroseconds();
            if (matches(packet::Bytes{buffer, size_t(size)}, from)) {
                answer.microseconds = uint32_t(received - sent);
                return answer;
            }
        }
        answer.outcome = Outcome::Timeout;
        return answer;
    }

    Answer Echo6(const EchoRequest& request, Answer& answer)
    {
        const uint16_t sequence = ++sequence_;
        const int hopLimit = request.ttl;
        setsockopt(fd6_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hopLimit, sizeof hopLimit);
        // The kernel fills in an ICMPv6 socket's checksum.
        const auto bytes = packet::BuildEcho6Request(id_, sequence, request.payload);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        std::memcpy(&to.sin6_addr, request.destination6->data(), 16);
        const int64_t sent = MonotonicMicroseconds();
        if (sendto(fd6_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            answer.reason = "send-failed";
            return answer;
        }
        return AwaitAnswer(fd6_, sent, request.timeoutMs, answer,
                           [&](packet::Bytes bytes, const sockaddr_storage& from) {
                               packet::Ipv6Bytes sender;
                               std::memcpy(sender.data(), &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, 16);
                               return Match6(bytes, sender, *request.destination6, sequence, answer);
                           });
    }

    // As for IPv4: our reply, or an error quoting our echo to this destination.
    bool Match6(packet::Bytes bytes, const packet::Ipv6Bytes& from, const packet::Ipv6Bytes& destination,
                uint16_t sequence, Answer& answer) const
    {
        const auto message = packet::ParseIcmp6Message(bytes);
        if (!message) return false;
        const auto& header = message->header;
        answer.from6 = from;
        if (header.type == packet::kIcmp6EchoReply) {
            if (header.id != id_ || header.sequence != sequence) return false;
            answer.outcome = Outcome::Reply;
            answer.ttlOrCode = 0;
            answer.data.assign(message->body.begin(), message->body.end());
            return true;
        }
        const auto& quoted = message->quoted;
        if (!quoted || quoted->protocol != packet::kProtocolIcmpv6 || quoted->destination != destination ||
            quoted->echoId != id_ || quoted->echoSequence != sequence)
            return false;
        if (header.type == packet::kIcmp6TimeExceeded) answer.outcome = Outcome::Exceeded;
        else if (header.type == packet::kIcmp6DestinationUnreachable) answer.outcome = Outcome::Unreachable;
        else return false;  // too big: our echoes are small; never an answer the window knows
        answer.ttlOrCode = header.code;
        return true;
    }

    // Only a reply with our id and sequence, or an error quoting our echo to
    // this destination, is an answer.
    bool Match(packet::Bytes bytes, uint32_t destination, uint16_t sequence, Answer& answer) const
    {
        const auto packet = packet::ParseIcmpPacket(bytes);
        if (!packet) return false;
        const auto& header = packet->icmp.header;
        answer.from = packet->ip.source;
        if (header.type == packet::kIcmpEchoReply) {
            if (header.id != id_ || header.sequence != sequence) return false;
            answer.outcome = Outcome::Reply;
            answer.ttlOrCode = packet->ip.ttl;
            answer.data.assign(packet->icmp.body.begin(), packet->icmp.body.end());
            return true;
        }
        const auto& quoted = packet->icmp.quoted;
        if (!quoted || quoted->protocol != packet::kProtocolIcmp || quoted->destination != destination ||
            quoted->echoId != id_ || quoted->echoSequence != sequence)
            return false;
        if (header.type == packet::kIcmpTimeExceeded) answer.outcome = Outcome::Exceeded;
        else if (header.type == packet::kIcmpDestinationUnreachable) answer.outcome = Outcome::Unreachable;
        else return false;
        answer.ttlOrCode = header.code;
        return true;
    }

    int fd_;
    int fd6_;  // -1 when the kernel has no IPv6
    uint16_t id_;
    uint16_t sequence_ = 0;
    RateLimit rate_;
};

// Reads request lines from standard input; a line longer than any request is
// refused whole.
void Serve(Prober& prober)
{
    std::string pending;
    bool discarding = false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(chunk, size_t(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (discarding) {
                discarding = false;
                continue;
            }
            const auto parsed = probe_protocol::ParseRequest(
                {reinterpret_cast<const uint8_t*>(line.data()), line.size()});
            const Answer answer = parsed.request
                                      ? prober.Echo(*parsed.request)
                                      : Answer{parsed.tag, Outcome::Error, 0, 0, 0, {}, parsed.refusal, {}};
            if (!WriteAll(probe_protocol::FormatAnswer(answer))) return;
        }
        if (pending.size() > probe_protocol::kMaxRequestLine) {
            if (!discarding && !WriteAll(probe_protocol::FormatAnswer({0, Outcome::Error, 0, 0, 0, {}, "too-long", {}})))
                return;
            discarding = true;
            pending.clear();
        }
    }
}

}  // namespace

int main()
{
    clearenv();
    close_range(3, ~0u, 0);
    std::signal(SIGPIPE, SIG_IGN);  // a closed window ends the next write, not the process
    const int fd = OpenRawSocket();
    const int openError = errno;
    const int fd6 = fd < 0 ? -1 : OpenRawSocket6();
    if (!DropEveryRight()) {
        WriteAll("unavailable cannot-drop-rights\n");
        return 1;
    }
    if (fd < 0) {
        WriteAll(openError == EPERM || openError == EACCES ? "unavailable no-cap-net-raw\n"
                                                           : "unavailable no-raw-socket\n");
        return 1;
    }
    if (!WriteAll("ready\n")) return 1;
    Prober prober(fd, fd6);
    Serve(prober);
    return 0;
}
