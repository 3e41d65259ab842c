#pragma once
// The line protocol between the window and its privileged helper
// hopscan-probe. Pure code, no Qt: the helper links it too.
//
// At start the helper writes one line: "ready", or "unavailable REASON".
// Then each request is one line (fields separated by one space, ending "\n"):
//
//   echo TAG ADDRESS TTL TIMEOUT_MS PAYLOAD [sum=CHECKSUM]
//   echo6 TAG ADDRESS6 HOPLIMIT TIMEOUT_MS PAYLOAD [ZONE] [sum=CHECKSUM]   (an ICMPv6 echo)
//
//   TAG       1..4294967295, the caller's number for matching the answer
//   ADDRESS   dotted IPv4 unicast address (four decimals 0..255, no leading zeros)
//   TTL       1..255
//   TIMEOUT   1..10000 ms
//   PAYLOAD   the echo's data as lowercase hex (at most 1024 bytes), "-" for none
//   ADDRESS6  an IPv6 unicast address as 32 lowercase hex digits (its 16 bytes)
//   HOPLIMIT  1..255
//   ZONE      the interface index of a link-local ADDRESS6 (1..2147483647);
//             a link-local address without one is refused
//   CHECKSUM  4 lowercase hex digits, 0000..fffe: one flow's echoes. The helper
//             puts into the first two payload bytes (PAYLOAD has at least two)
//             what makes the echo's ICMP checksum this value (for ICMPv6: the
//             message's sum without the pseudo header), whatever echo id and
//             sequence it picks, so every echo of a trace hashes alike in
//             routers that balance load per flow
//
// and each answer one line:
//
//   TAG reply FROM MICROSECONDS TTL DATA      the destination answered
//   TAG exceeded FROM MICROSECONDS CODE       time exceeded on the way (router FROM)
//   TAG unreachable FROM MICROSECONDS CODE    destination unreachable (sent by FROM)
//   TAG timeout                               nothing answered in time
//   TAG error REASON                          refused or failed; TAG 0 when unreadable
//
// Round trips are monotonic-clock microseconds, refined by the kernel's receive
// stamp. The answers to echo6 name FROM as 32 hex digits and give the reply's
// hop limit where an echo's answer gives its TTL.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace probe_protocol {

constexpr size_t kMaxPayload = 1024;
constexpr uint32_t kMaxTimeoutMs = 10000;
// The echoes a helper sends per second, sustained: its callers pace themselves to it.
constexpr double kHelperEchoesPerSecond = 300;
// Longest request line, newline excluded.
constexpr size_t kMaxRequestLine = 80 + 2 * kMaxPayload;

struct EchoRequest {
    uint32_t tag = 0;
    uint32_t destination = 0;  // network byte order
    uint8_t ttl = 0;
    uint32_t timeoutMs = 0;
    std::vector<uint8_t> payload;
    // An ICMPv6 echo to this address instead of `destination`; ttl is its hop limit.
    std::optional<std::array<uint8_t, 16>> destination6;
    // The interface of a link-local destination6 (its scope id); 0 for none.
    uint32_t zone = 0;
    // The checksum every echo of one flow keeps (see CHECKSUM above).
    std::optional<uint16_t> checksum = std::nullopt;
};

// A line read as a request: the request, or why it is refused (and the tag
// when that much could be read).
struct ParsedRequest {
    std::optional<EchoRequest> request;
    uint32_t tag = 0;
    std::string refusal;
};

// `line` without its newline.
ParsedRequest ParseRequest(std::span<const uint8_t> line);
std::string FormatRequest(const EchoRequest& request);

// False for 0.0.0.0/8, multicast, the reserved block 240/4 and the broadcast address.
bool IsUnicast(uint32_t address);
// False for the unspecified address :: and for multicast (ff00::/8).
bool IsUnicast6(const std::array<uint8_t, 16>& address);
// True for fe80::/10, which means something only on one interface.
bool IsLinkLocal6(const std::array<uint8_t, 16>& address);

enum class Outcome { Reply, Exceeded, Unreachable, Timeout, Error };

struct Answer {
    uint32_t tag = 0;
    Outcome outcome = Outcome::Error;
    uint32_t from = 0;  // network byte order
    uint32_t microseconds = 0;
    uint8_t ttlOrCode = 0;  // reply: the reply's TTL; exceeded, unreachable: the ICMP code
    std::vector<uint8_t> data;  // reply: the echoed data
    std::string reason;  // error: one word
    std::optional<std::array<uint8_t, 16>> from6;  // the sender, for an ICMPv6 echo
};

std::string FormatAnswer(const Answer& answer);
// The helper's line read back (no newline); nothing when it is not an answer.
std::optional<Answer> ParseAnswer(std::span<const uint8_t> line);

// The monotonic clock that both sides time echoes and waits by.
int64_t MonotonicMicroseconds();

}  // namespace probe_protocol
