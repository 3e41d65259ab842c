/*
 * Builds the classic BPF programs that keep a raw socket's receive queue to messages about one
 * echo id, and attaches a program to a socket. Each program first tests the ICMP type. An echo
 * reply passes on its own id. Time-exceeded and destination-unreachable pass only when their
 * quoted datagram carries ICMP and an echo request with that id. Anything else returns kDrop.
 */
#include "helper/echo_filter.h"

#include "platform/net/packet.h"
#include "platform/net/packet6.h"

#include <sys/socket.h>

namespace echo_filter {

namespace {

// A filter returns how many bytes of the packet to keep: all ones keeps the whole packet, and zero
// drops it.
constexpr uint32_t kPass = 0xffffffff;
constexpr uint32_t kDrop = 0;

// Byte offsets inside an ICMP or ICMPv6 message.
constexpr uint32_t kEchoIdOffset = 4;
constexpr uint32_t kQuotedOffset = 8;  // the quoted datagram behind the 8-byte header
constexpr uint32_t kIpv4ProtocolOffset = 9;
constexpr uint32_t kIpv6NextHeaderOffset = 6;

sock_filter Statement(uint16_t code, uint32_t k)
{
    return BPF_STMT(code, k);
}

// Skip counts are relative to the next instruction: at index 2 of Icmp4Program, a skip of 2 lands
// on 5, the echo id load.
sock_filter JumpIfEqual(uint32_t k, uint8_t skipIfEqual, uint8_t skipIfNot)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, skipIfEqual, skipIfNot);
}

}  // namespace

// BPF_MSH loads 4 × (byte & 0x0f), the IHL in bytes. With 20-byte outer and inner headers, X ends
// at 40, so the quoted type is read at 48 and its id at 52.
std::vector<sock_filter> Icmp4Program(uint16_t echoId)
{
    // X holds the offset of the ICMP header (the outer IHL), then of the
    // quoted echo's ICMP header less 8 (outer plus inner IHL).
    return {
        /*  0 */ Statement(BPF_LDX | BPF_B | BPF_MSH, 0),
        /*  1 */ Statement(BPF_LD | BPF_B | BPF_IND, 0),
        /*  2 */ JumpIfEqual(packet::kIcmpEchoReply, 2, 0),
        /*  3 */ JumpIfEqual(packet::kIcmpDestinationUnreachable, 3, 0),
        /*  4 */ JumpIfEqual(packet::kIcmpTimeExceeded, 2, 14),
        /*  5 */ Statement(BPF_LD | BPF_H | BPF_IND, kEchoIdOffset),
        /*  6 */ JumpIfEqual(echoId, 11, 12),
        /*  7 */ Statement(BPF_LD | BPF_B | BPF_IND, kQuotedOffset + kIpv4ProtocolOffset),
        /*  8 */ JumpIfEqual(packet::kProtocolIcmp, 0, 10),
        /*  9 */ Statement(BPF_LD | BPF_B | BPF_IND, kQuotedOffset),
        /* 10 */ Statement(BPF_ALU | BPF_AND | BPF_K, 0x0f),
        /* 11 */ Statement(BPF_ALU | BPF_LSH | BPF_K, 2),
        /* 12 */ Statement(BPF_ALU | BPF_ADD | BPF_X, 0),
        /* 13 */ Statement(BPF_MISC | BPF_TAX, 0),
        /* 14 */ Statement(BPF_LD | BPF_B | BPF_IND, kQuotedOffset),
        /* 15 */ JumpIfEqual(packet::kIcmpEchoRequest, 0, 3),
        /* 16 */ Statement(BPF_LD | BPF_H | BPF_IND, kQuotedOffset + kEchoIdOffset),
        /* 17 */ JumpIfEqual(echoId, 0, 1),
        /* 18 */ Statement(BPF_RET | BPF_K, kPass),
        /* 19 */ Statement(BPF_RET | BPF_K, kDrop),
    };
}

std::vector<sock_filter> Icmp6Program(uint16_t echoId)
{
    // The quoted echo is expected right behind a 40-byte header, so a quoted packet with extension
    // headers fails the next-header test at index 7 and is dropped.
    constexpr uint32_t kQuotedEcho = kQuotedOffset + packet::kIpv6HeaderLength;
    return {
        /*  0 */ Statement(BPF_LD | BPF_B | BPF_ABS, 0),
        /*  1 */ JumpIfEqual(packet::kIcmp6EchoReply, 2, 0),
        /*  2 */ JumpIfEqual(packet::kIcmp6DestinationUnreachable, 3, 0),
        /*  3 */ JumpIfEqual(packet::kIcmp6TimeExceeded, 2, 9),
        /*  4 */ Statement(BPF_LD | BPF_H | BPF_ABS, kEchoIdOffset),
        /*  5 */ JumpIfEqual(echoId, 6, 7),
        /*  6 */ Statement(BPF_LD | BPF_B | BPF_ABS, kQuotedOffset + kIpv6NextHeaderOffset),
        /*  7 */ JumpIfEqual(packet::kProtocolIcmpv6, 0, 5),
        /*  8 */ Statement(BPF_LD | BPF_B | BPF_ABS, kQuotedEcho),
        /*  9 */ JumpIfEqual(packet::kIcmp6EchoRequest, 0, 3),
        /* 10 */ Statement(BPF_LD | BPF_H | BPF_ABS, kQuotedEcho + kEchoIdOffset),
        /* 11 */ JumpIfEqual(echoId, 0, 1),
        /* 12 */ Statement(BPF_RET | BPF_K, kPass),
        /* 13 */ Statement(BPF_RET | BPF_K, kDrop),
    };
}

bool Attach(int fd, const std::vector<sock_filter>& program)
{
    // sock_fprog takes a non-const pointer and a 16-bit length, hence the const_cast and the
    // narrowed size.
    const sock_fprog attached{uint16_t(program.size()), const_cast<sock_filter*>(program.data())};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached) == 0;
}

}  // namespace echo_filter
