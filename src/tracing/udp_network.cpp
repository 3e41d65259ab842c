#include "tracing/udp_network.h"

#include "platform/net/echo_socket.h"
#include "platform/net/error_queue.h"
#include "tracing/probe_sockets.h"
#include "tracing/udp_probe_identity.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace tracing {

namespace {

// A send that fails because ICMP errors were queued is tried again after they
// are read, this often at most (errors may keep arriving between the two).
constexpr int kSendAttempts = 4;
// Enough of a quote for the identity, and for control messages (error, stamp).
constexpr size_t kQuoteBufferSize = 64;
constexpr size_t kControlBufferSize = 512;

// A UDP socket that queues the ICMP errors its datagrams provoke and stamps
// what it receives, bound to a port of its own; -1 when it cannot be had.
int OpenProbeSocket(bool ipv6)
{
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    sockaddr_storage any{};
    any.ss_family = ipv6 ? AF_INET6 : AF_INET;
    const bool ready = SetErrorQueueAndStamps(fd, ipv6) &&
                       bind(fd, reinterpret_cast<sockaddr*>(&any), ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0;
    if (ready) return fd;
    close(fd);
    return -1;
}

class UdpNetwork final : public ProbeNetwork {
public:
    UdpNetwork(const Destination& target, int shared, uint32_t tag) : target_(target), shared_(shared), tag_(tag) {}

    ~UdpNetwork() override
    {
        for (const auto& [probe, flight] : flights_)
            if (flight.ownSocket >= 0) close(flight.ownSocket);
        if (shared_ >= 0) close(shared_);
    }

    Sent Send(int ttl) override
    {
        const int probe = nextProbe_++;
        const bool own = sharing_ != Sharing::Yes;
        const int fd = own ? OpenProbeSocket(target_.ipv6) : shared_;
        if (fd < 0) return {-1, "Could not open the UDP socket."};
        const std::optional<int> ownProbe = own ? std::optional(probe) : std::nullopt;
        Sent sent{probe, {}};
        if (!SetHopLimit(fd, target_.ipv6, ttl))
            sent = {-1, "Could not set the time-to-live."};
        else if (const int error = SendPayload(fd, probe, ownProbe))
            sent = {-1, SendFailureText(error)};
        if (own && sent.probe == -1) close(fd);
        if (own && sent.probe != -1) flights_.at(probe).ownSocket = fd;
        return sent;
    }

    std::vector<Answer> Wait(int timeoutMs) override
    {
        std::vector<pollfd> polled;
        std::vector<std::optional<int>> owners;  // the probe of a socket of its own
        if (shared_ >= 0) {
            polled.push_back({shared_, POLLIN, 0});
            owners.emplace_back();
        }
        for (const auto& [probe, flight] : flights_) {
            if (flight.ownSocket < 0) continue;
            polled.push_back({flight.ownSocket, POLLIN, 0});
            owners.emplace_back(probe);
        }
        // Answers read while sending are handed out without a wait.
        const int timeout = arrived_.empty() ? std::max(timeoutMs, 0) : 0;
        if (poll(polled.data(), polled.size(), timeout) > 0) {
            for (size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].revents & POLLIN) DropData(polled[i].fd);
                if (polled[i].revents & POLLERR) ReadQueue(polled[i].fd, owners[i]);
            }
        }
        return std::exchange(arrived_, {});
    }

    void Forget(int probe) override
    {
        const auto found = flights_.find(probe);
        if (found == flights_.end()) return;
        if (found->second.ownSocket >= 0) close(found->second.ownSocket);
        flights_.erase(found);
        CloseRetiredSharedSocket();
    }

    double NowMs() const override { return MonotonicMs(); }

private:
    struct Flight {
        icmp::SendTimes sent;
        int ownSocket = -1;  // -1: it left the shared socket
    };
    // Yes: every probe leaves the shared socket. Retiring: a quote named no
    // probe, so new probes get sockets of their own, and the shared socket
    // stays until its probes are forgotten. No: it is closed.
    enum class Sharing { Yes, Retiring, No };

    const Destination target_;
    int shared_;
    const uint32_t tag_;
    Sharing sharing_ = Sharing::Yes;
    int nextProbe_ = 0;
    std::map<int, Flight> flights_;  // sent and not forgotten, by probe
    std::vector<Answer> arrived_;    // read and matched, not yet handed out

    // Sends the probe's datagram, past ICMP errors queued for earlier probes;
    // 0, or the errno value of a datagram that could not be sent.
    int SendPayload(int fd, int probe, std::optional<int> ownProbe)
    {
        const std::array<uint8_t, kUdpProbePayloadSize> payload = UdpProbePayload(tag_, probe);
        for (int attempt = 0;; ++attempt) {
            flights_[probe] = Flight{icmp::ReadClocksAtSend(), -1};
            if (sendto(fd, payload.data(), payload.size(), 0, target_.Address(), target_.length) >= 0) return 0;
            const int error = errno;
            flights_.erase(probe);
            if (!ReadQueue(fd, ownProbe) || attempt + 1 == kSendAttempts) return error;
        }
    }

    // Reads every entry of the socket's error queue, keeping the answers among
    // them; true when there was one. A socket of its own answers only `ownProbe`.
    bool ReadQueue(int fd, std::optional<int> ownProbe)
    {
        bool any = false;
        for (;;) {
            std::array<uint8_t, kQuoteBufferSize> quote;
            alignas(cmsghdr) std::array<uint8_t, kControlBufferSize> control;
            sockaddr_storage quotedDestination{};
            msghdr message{};
            const std::optional<size_t> size = icmp::ReceiveOne(fd, true, quote, &quotedDestination,
                                                                sizeof quotedDestination, control, message);
            if (!size) break;
            any = true;
            Match(message, quotedDestination, std::span(quote.data(), *size), ownProbe);
        }
        // A pending error that came from no ICMP message would keep poll waking.
        int pending = 0;
        socklen_t length = sizeof pending;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
        return any;
    }

    void Match(msghdr& message, const sockaddr_storage& quotedDestination, std::span<const uint8_t> quote,
               std::optional<int> ownProbe)
    {
        const std::optional<QueuedError> error = ErrorIn(message, target_.ipv6);
        if (!error || !target_.IsQuotedIn(quotedDestination, message.msg_namelen)) return;
        const std::optional<AnswerKind> kind =
            UdpAnswerKind(target_.ipv6, error->type, error->code, target_.IsHost(error->offender));
        if (!kind) return;
        const QuotedProbe quoted = ProbeInQuote(quote, tag_);
        std::optional<int> probe;
        if (quoted.kind == QuotedProbe::Kind::Named && (!ownProbe || quoted.probe == *ownProbe))
            probe = quoted.probe;
        else if (quoted.kind == QuotedProbe::Kind::TooShort && ownProbe)
            probe = ownProbe;
        else if (quoted.kind == QuotedProbe::Kind::TooShort && sharing_ == Sharing::Yes)
            return NameNoProbe(*kind, AnswerAddressText(error->offender, target_.ipv6));
        const auto flight = probe ? flights_.find(*probe) : flights_.end();
        if (flight == flights_.end()) return;  // forgotten, or never ours
        const std::optional<double> roundTripMs = icmp::ArrivalRoundTripSince(flight->second.sent, error->stamp);
        if (!roundTripMs) return;  // it came before the probe left
        arrived_.push_back({*probe, *kind, AnswerAddressText(error->offender, target_.ipv6), *roundTripMs, {}});
    }

    // A quote too short to tell its probe: the engine sends the waiting probes
    // again, each from a socket of its own, whose port tells them apart.
    void NameNoProbe(AnswerKind kind, const std::string& from)
    {
        arrived_.push_back({-1, kind, from, 0, {}});
        sharing_ = Sharing::Retiring;
    }

    void CloseRetiredSharedSocket()
    {
        if (sharing_ != Sharing::Retiring) return;
        for (const auto& [probe, flight] : flights_)
            if (flight.ownSocket < 0) return;
        close(shared_);
        shared_ = -1;
        sharing_ = Sharing::No;
    }

    // Datagrams sent to the probe port are no answer; read, they cannot fill
    // the buffer that the error queue shares.
    static void DropData(int fd)
    {
        uint8_t byte;
        while (recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        }
    }
};

}  // namespace

std::unique_ptr<ProbeNetwork> OpenUdpNetwork(const std::string& targetAddress, std::string& failure)
{
    const std::optional<Destination> target = DestinationOf(targetAddress, kUdpProbePort);
    if (!target) {
        failure = "No address for " + targetAddress + ".";
        return nullptr;
    }
    const int shared = OpenProbeSocket(target->ipv6);
    if (shared < 0) {
        failure = "Could not open the UDP socket.";
        return nullptr;
    }
    return std::make_unique<UdpNetwork>(*target, shared, std::random_device{}());
}

}  // namespace tracing
