#pragma once
// What the ICMP and UDP probe networks share on their sockets: options, the
// clock readings taken as a probe leaves, the round trip of an answer read
// later, one read of a message or error-queue entry with its kernel stamp,
// and the line that says why the helper sent no echo.

#include "platform/net/probe_protocol.h"

#include <sys/socket.h>

#include <ctime>
#include <optional>
#include <span>
#include <string>

namespace icmp {

void SetOption(int fd, int level, int name, int value);

// Only the answers an echo can get reach this raw ICMPv6 socket: no neighbour discovery.
void FilterRawIcmp6Socket(int fd);

// Why the helper sent no echo, in one line (its reason shown only when it is a plain word).
std::string HelperFailureText(const std::optional<probe_protocol::Answer>& answer);

// Both clocks as a request leaves: the monotonic one bounds the wait and times
// the round trip, the real-time one is what kernel receive stamps compare with.
struct SendTimes {
    timespec real;
    timespec mono;
};
SendTimes ReadClocksAtSend();

// The round trip of an answer read just now, given its kernel receive stamp
// if any, in fractions of a millisecond to the answer's arrival: the time
// since the stamp is taken off, so an answer read late (after others, or
// after sends) keeps its own time (ArrivalRoundTripMs). Nothing when the stamp
// shows that it arrived before the send: it answers some other request.
std::optional<double> ArrivalRoundTripSince(const SendTimes& sent, const std::optional<timespec>& receivedAt);

// Reads one message without waiting, or with errorQueue one entry of the error
// queue: its data into `data` (cut to fit), its sender (for an entry, the
// echo's destination) into `name`, its control messages into `control`, all
// described by `message`. The count of data bytes; nothing when none waited.
std::optional<size_t> ReceiveOne(int fd, bool errorQueue, std::span<uint8_t> data, void* name,
                                 socklen_t nameLength, std::span<uint8_t> control, msghdr& message);

// The kernel receive stamp (SO_TIMESTAMPNS) one control message carries.
std::optional<timespec> ReceiveStampIn(const cmsghdr& control);

}  // namespace icmp
