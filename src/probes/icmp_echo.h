#pragma once
// One ICMP echo through the ICMP library, and the reply area it fills.

#include <QString>
#include <array>
#include <cstdint>

// The 288-byte reply area: the library's 28-byte reply structure (32-bit
// layout, little-endian), 4 bytes completing a 32-byte header, then 256 bytes
// of room for the echoed data. Zero-filled when made.
struct IcmpEchoReply {
    static constexpr int kSize = 288;
    std::array<uint8_t, kSize> bytes{};

    // The answering host's address in network byte order, as the library wrote it.
    uint32_t Address() const;
    uint32_t Status() const;
    // Milliseconds; every reader takes it as a signed 32-bit value.
    int32_t RoundTripTime() const;
};
static_assert(sizeof(IcmpEchoReply) == IcmpEchoReply::kSize);

// Sends one echo request with `requestData` (in the system code page) as its
// payload, 500 ms timeout, reply size 287. An IPv6 address gets an ICMPv6 echo;
// its reply leaves the Address of the area at 0. Returns -1 when `addressText` is no
// address, 0 when no ICMP handle could be opened (nothing sent, `reply`
// unchanged), else the reply's Status after the echo. An echo that got no
// reply never leaves the Status at IP_SUCCESS: IP_REQ_TIMED_OUT stands in
// when the library wrote no failure of its own.
int32_t SendIcmpEcho(const QString& addressText, const QString& requestData, IcmpEchoReply& reply);
