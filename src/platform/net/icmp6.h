#pragma once
// ICMPv6 echo beside the IPv4 ICMP library (icmp.h), with the same open
// chain: an ICMPv6 ping socket where the ping group range allows it, else the
// privileged helper hopscan-probe, else a raw ICMPv6 socket where the process
// has the right, else no handle and a reason in LastOpenFailure().
// Replies use icmp.h's status codes.

#include "platform/net/icmp.h"
#include "platform/net/ipv6_text.h"

#include <array>
#include <cstdint>

namespace icmp {

struct Icmp6EchoReply {
    std::array<uint8_t, 16> Address{};  // who answered
    uint32_t Status = IP_SUCCESS;
    uint32_t RoundTripTime = 0;  // milliseconds
};

HANDLE Icmp6CreateFile();

// Sends one echo request with `hopLimit` (0: the system's default) and waits up
// to `timeout` ms for its echo reply, time-exceeded, unreachable or too-big
// answer. Returns 1 with `reply` filled, or 0 with only its Status set
// (IP_REQ_TIMED_OUT, or IP_GENERAL_FAILURE when the echo could not be sent:
// LastEchoFailure() says why).
uint32_t Icmp6SendEcho2(HANDLE handle, const platform::Ipv6Address& destination, const void* requestData,
                        uint16_t requestSize, uint8_t hopLimit, Icmp6EchoReply& reply, uint32_t timeout);

bool Icmp6CloseHandle(HANDLE handle);

// The status an ICMPv6 answer of this type and code stands for.
uint32_t StatusOfIcmp6(uint8_t type, uint8_t code);

}  // namespace icmp
