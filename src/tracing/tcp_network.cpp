#include "tracing/tcp_network.h"

#include "tracing/probe_sockets.h"
#include "tracing/udp_probe_identity.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace tracing {

namespace {

// Enough for an entry's quoted TCP header, and its control messages (error, stamp).
constexpr size_t kQuoteBufferSize = 64;
constexpr size_t kControlBufferSize = 512;

std::string ConnectFailureText(int error)
{
    return std::string("Could not connect: ") + std::strerror(error) + ".";
}

// Closes without the orderly close: a connection that completed is reset at once.
void CloseAtOnce(int fd)
{
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

int PendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

class TcpNetwork final : public ProbeNetwork {
public:
    explicit TcpNetwork(const Destination& target) : target_(target) {}

    ~TcpNetwork() override
    {
        for (const auto& [probe, flight] : flights_)
            if (flight.fd >= 0) CloseAtOnce(flight.fd);
    }

    Sent Send(int ttl) override
    {
        const int fd = socket(target_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              IPPROTO_TCP);
        if (fd < 0) return {-1, "Could not open the TCP socket."};
        if (!SetHopLimit(fd, target_.ipv6, ttl) || !SetErrorQueueAndStamps(fd, target_.ipv6)) {
            close(fd);
            return {-1, "Could not set the time-to-live."};
        }
        const icmp::SendTimes sent = icmp::ReadClocksAtSend();
        // Even to this host the answer comes after the call: the poll sees it.
        if (connect(fd, target_.Address(), target_.length) != 0 && errno != EINPROGRESS) {
            const int error = errno;
            close(fd);
            return {-1, ConnectFailureText(error)};
        }
        const int probe = nextProbe_++;
        flights_[probe] = Flight{sent, fd};
        return {probe, {}};
    }

    std::vector<Answer> Wait(int timeoutMs) override
    {
        std::vector<pollfd> polled;
        std::vector<int> probes;
        for (const auto& [probe, flight] : flights_) {
            if (flight.fd < 0) continue;
            polled.push_back({flight.fd, POLLOUT, 0});
            probes.push_back(probe);
        }
        std::vector<Answer> arrived;
        if (poll(polled.data(), polled.size(), std::max(timeoutMs, 0)) > 0) {
            for (size_t i = 0; i < polled.size(); ++i)
                if (polled[i].revents)
                    if (std::optional<Answer> answer = Settle(probes[i], polled[i].revents)) arrived.push_back(*answer);
        }
        return arrived;
    }

    void Forget(int probe) override
    {
        const auto found = flights_.find(probe);
        if (found == flights_.end()) return;
        if (found->second.fd >= 0) CloseAtOnce(found->second.fd);
        flights_.erase(found);
    }

    double NowMs() const override { return MonotonicMs(); }

private:
    struct Flight {
        icmp::SendTimes sent;
        int fd = -1;  // -1 once its connect has ended
    };

    const Destination target_;
    int nextProbe_ = 0;
    std::map<int, Flight> flights_;  // sent and not forgotten, by probe

    // The probe's connect has news. An ICMP entry on the error queue is the
    // answer, read first: a router's, or a firewall's refusal, which fails the
    // connect just as a RST does. Only without one is a completed or refused
    // connect the target's answer. The socket is closed either way, so a
    // connect that failed otherwise leaves its probe silent.
    std::optional<Answer> Settle(int probe, short revents)
    {
        Flight& flight = flights_.at(probe);
        std::optional<Answer> answer = QueuedAnswer(probe, flight);
        const int error = PendingError(flight.fd);
        const bool connected = error == 0 && (revents & POLLOUT);
        // Without a stamp there is always a round trip: the monotonic clock's.
        if (!answer && (connected || error == ECONNREFUSED))
            answer = Answer{probe, AnswerKind::Reached, AnswerAddressText(HostOf(target_), target_.ipv6),
                            *icmp::ArrivalRoundTripSince(flight.sent, std::nullopt), {}};
        CloseAtOnce(flight.fd);
        flight.fd = -1;
        return answer;
    }

    std::optional<Answer> QueuedAnswer(int probe, const Flight& flight) const
    {
        std::optional<Answer> answer;
        for (;;) {
            std::array<uint8_t, kQuoteBufferSize> quote;
            alignas(cmsghdr) std::array<uint8_t, kControlBufferSize> control;
            sockaddr_storage quotedDestination{};
            msghdr message{};
            if (!icmp::ReceiveOne(flight.fd, true, quote, &quotedDestination, sizeof quotedDestination, control,
                                  message))
                return answer;
            const std::optional<QueuedError> error = ErrorIn(message, target_.ipv6);
            if (answer || !error || !target_.IsQuotedIn(quotedDestination, message.msg_namelen)) continue;
            const std::optional<AnswerKind> kind = TcpAnswerKind(target_.ipv6, error->type, error->code);
            const std::optional<double> roundTripMs = icmp::ArrivalRoundTripSince(flight.sent, error->stamp);
            if (kind && roundTripMs)
                answer = Answer{probe, *kind, AnswerAddressText(error->offender, target_.ipv6), *roundTripMs, {}};
        }
    }

    static std::array<uint8_t, 16> HostOf(const Destination& target)
    {
        std::array<uint8_t, 16> bytes{};
        const std::span<const uint8_t> host = target.HostBytes();
        std::copy(host.begin(), host.end(), bytes.begin());
        return bytes;
    }
};

}  // namespace

std::optional<AnswerKind> TcpAnswerKind(bool ipv6, uint8_t type, uint8_t code)
{
    // As a datagram's answer from a router: the target's own port unreachable
    // refuses no TCP connection, a firewall does.
    return UdpAnswerKind(ipv6, type, code, false);
}

std::unique_ptr<ProbeNetwork> OpenTcpNetwork(const std::string& targetAddress, int port, std::string& failure)
{
    if (port < 1 || port > 65535) {
        failure = "The TCP port is a number from 1 to 65535, not " + std::to_string(port) + ".";
        return nullptr;
    }
    const std::optional<Destination> target = DestinationOf(targetAddress, uint16_t(port));
    if (!target) {
        failure = "No address for " + targetAddress + ".";
        return nullptr;
    }
    return std::make_unique<TcpNetwork>(*target);
}

}  // namespace tracing
