#pragma once
// The kernel filters (classic BPF) on the helper's raw sockets: only the
// messages that can answer one of its own echoes reach it, so another
// program's ping, traceroute or monitor can neither flood it nor fill its
// receive queue while it idles.

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace echo_filter {

// For a raw ICMP socket (its data starts at the IPv4 header): echo replies
// carrying `echoId`, and time-exceeded and destination-unreachable messages
// whose quoted echo request carries it (both IPv4 headers of any length).
std::vector<sock_filter> Icmp4Program(uint16_t echoId);

// For a raw ICMPv6 socket (its data starts at the ICMPv6 header): the same,
// the quoted echo request behind a plain 40-byte IPv6 header.
std::vector<sock_filter> Icmp6Program(uint16_t echoId);

// SO_ATTACH_FILTER; false when the kernel refused it.
bool Attach(int fd, const std::vector<sock_filter>& program);

}  // namespace echo_filter
