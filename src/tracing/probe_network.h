#pragma once
// The engine's one seam to the network: it sends the probes of one flow to one
// target and hands back the answers that match them. The real network drives
// sockets (or the helper); tests put a simulated network, described as a list
// of hops, in its place. It holds no Qt type, so that a trace's first probes
// can leave before QtCore is loaded.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tracing {

enum class Protocol { Udp, Icmp, Tcp };

enum class AnswerKind {
    TimeExceeded,  // a router on the way
    Reached,       // the target: its echo reply, (UDP) its own port unreachable, (TCP) a completed or refused connect
    Unreachable,   // a router reports the target unreachable
    NotSent,       // the probe could not go out after all (the helper refused it): see failure
};

struct Answer {
    int probe = -1;  // the Send it answers; -1 when it names no probe (too short a quote)
    AnswerKind kind = AnswerKind::TimeExceeded;
    std::string from;        // the answering address: dotted, or canonical IPv6
    double roundTripMs = 0;  // from the send to the answer's arrival
    std::string failure;     // NotSent: why, in one line
};

// An answer's round trip as the engine takes it: 0 when it is negative or no number.
inline double CheckedRoundTripMs(const Answer& answer)
{
    return std::isfinite(answer.roundTripMs) ? std::max(answer.roundTripMs, 0.0) : 0.0;
}

// An answering address as Answer::from carries it: dotted (the first four
// bytes) or canonical IPv6.
std::string AnswerAddressText(const std::array<uint8_t, 16>& bytes, bool ipv6);

// A UDP probe's send that failed, for the user: "Could not send the probe: No route to host."
std::string SendFailureText(int sendError);

struct Sent {
    int probe = -1;   // -1: nothing went out
    std::string failure;  // then why, in one line ("No route to host")
};

// Milliseconds on the monotonic clock, as the real networks keep time.
double MonotonicMs();

// The longest the engine waits on the network at once, so that an abort is seen at once.
constexpr int kWaitSliceMs = 20;

class ProbeNetwork {
public:
    virtual ~ProbeNetwork() = default;
    // Sends one probe with this time-to-live (hop limit).
    virtual Sent Send(int ttl) = 0;
    // The answers that have arrived, waiting at most timeoutMs for the first.
    virtual std::vector<Answer> Wait(int timeoutMs) = 0;
    // The probe's wait is over: a later answer to it is dropped.
    virtual void Forget(int probe) = 0;
    // Milliseconds on the network's monotonic clock (virtual in a simulation).
    virtual double NowMs() const = 0;
};

}  // namespace tracing
