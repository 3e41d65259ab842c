#pragma once
// The helper's two raw sockets, opened while it still holds cap_net_raw.

#include <cstdint>

namespace helper {

struct RawSockets {
    int icmp = -1;
    int icmp6 = -1;  // -1 when the kernel has no IPv6: then only IPv4 echoes are served
    uint16_t echoId = 0;
};

struct OpenedSockets {
    RawSockets sockets;
    const char* refusal = nullptr;  // why not, for the "unavailable" greeting
};

// Both sockets, each filtered in the kernel to messages about `echoId`'s
// echoes, with receive stamps (and hop limits for ICMPv6).
OpenedSockets OpenRawSockets(uint16_t echoId);

}  // namespace helper
