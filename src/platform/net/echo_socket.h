#pragma once
// What the IPv4 and the IPv6 echo libraries share: the open chain (a ping
// socket, else the helper hopscan-probe, else a raw socket), the clock
// readings taken as a request leaves, and the wait for its answer.

#include "platform/net/probe_protocol.h"

#include <QString>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

namespace icmp {

struct EchoSocket {
    int fd = -1;
    bool raw = false;  // a raw socket sees every message and needs our own echo id
    bool viaHelper = false;  // no socket here: hopscan-probe sends the echoes
    uint16_t id = 0;
    uint16_t sequence = 0;
};

// A datagram (ping) socket of this family and ICMP protocol where the ping
// group range allows it, else the helper when it is ready, else a raw socket.
// When none opened: fd < 0, no helper, and errno tells why.
EchoSocket OpenEchoSocket(int family, int protocol);

void SetOption(int fd, int level, int name, int value);

// Only the answers an echo can get reach this raw ICMPv6 socket: no neighbour discovery.
void FilterRawIcmp6Socket(int fd);

// Records why an echo was not sent, for LastEchoFailure(): the errno value of
// its send, or the helper's answer (an error, or none at all).
void NoteSendFailure(int error);
enum class NotSent { NoSuchHandleOrData, TooLongForHelper };
void NoteNotSent(NotSent why);
// Why the helper sent no echo, in one line (its reason shown only when it is a plain word).
QString HelperFailureText(const std::optional<probe_protocol::Answer>& answer);
void NoteHelperFailure(const std::optional<probe_protocol::Answer>& answer);

// Both clocks as a request leaves: the monotonic one bounds the wait and times
// the round trip, the real-time one is what kernel receive stamps compare with.
struct SendTimes {
    timespec real;
    timespec mono;
};
SendTimes ReadClocksAtSend();

// The round trip of an answer read just now, and its kernel receive stamp if any.
uint32_t RoundTripSince(const SendTimes& sent, const std::optional<timespec>& receivedAt);
// The same in fractions of a millisecond, to the answer's arrival: the time
// since the stamp is taken off, so an answer read late (after others, or
// after sends) keeps its own time (ArrivalRoundTripMs).
double ArrivalRoundTripSince(const SendTimes& sent, const std::optional<timespec>& receivedAt);

// Reads one message without waiting, or with errorQueue one entry of the error
// queue: its data into `data` (cut to fit), its sender (for an entry, the
// echo's destination) into `name`, its control messages into `control`, all
// described by `message`. The count of data bytes; nothing when none waited.
std::optional<size_t> ReceiveOne(int fd, bool errorQueue, std::span<uint8_t> data, void* name,
                                 socklen_t nameLength, std::span<uint8_t> control, msghdr& message);

// The kernel receive stamp (SO_TIMESTAMPNS) one control message carries.
std::optional<timespec> ReceiveStampIn(const cmsghdr& control);

// What a socket has to read once it is readable.
struct Pending {
    bool error;  // an entry in the error queue
    bool data;
};
// Waits for the socket until timeoutMs after the send; nothing once that has
// passed. A wait that ends without news gives an empty Pending.
std::optional<Pending> WaitForMessage(int fd, const SendTimes& sent, uint32_t timeoutMs);

// Waits up to timeoutMs from the send for a message that readOne(errorQueue)
// takes as the answer, the error queue first.
template <class Answer, class ReadOne>
std::optional<Answer> AwaitAnswer(int fd, const SendTimes& sent, uint32_t timeoutMs, ReadOne readOne)
{
    while (const std::optional<Pending> pending = WaitForMessage(fd, sent, timeoutMs)) {
        std::optional<Answer> answer;
        if (pending->error) answer = readOne(true);
        if (!answer && pending->data) answer = readOne(false);
        if (answer) return answer;
    }
    return std::nullopt;
}

}  // namespace icmp
