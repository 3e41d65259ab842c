#pragma once
// IPv6 and ICMPv6 packets as bytes, beside their IPv4 counterparts in
// packet.h: pure code over byte spans that checks sizes before it reads.
//
// Addresses are the 16 bytes as they go on the wire; ports, ids and sequence
// numbers are in host byte order.

#include "platform/packet.h"

#include <array>

namespace packet {

using Ipv6Bytes = std::array<uint8_t, 16>;

constexpr uint8_t kProtocolIcmpv6 = 58;

constexpr uint8_t kIcmp6DestinationUnreachable = 1;
constexpr uint8_t kIcmp6PacketTooBig = 2;
constexpr uint8_t kIcmp6TimeExceeded = 3;
constexpr uint8_t kIcmp6EchoRequest = 128;
constexpr uint8_t kIcmp6EchoReply = 129;

constexpr size_t kIpv6HeaderLength = 40;

struct Ipv6Header {
    uint16_t payloadLength = 0;
    uint8_t nextHeader = 0;
    uint8_t hopLimit = 0;
    Ipv6Bytes source{};
    Ipv6Bytes destination{};
};

// The fixed header at the start of `bytes`; nothing unless it is IPv6 and whole.
std::optional<Ipv6Header> ParseIpv6Header(Bytes bytes);

// What an ICMPv6 error quotes of the datagram that provoked it.
struct QuotedDatagram6 {
    Ipv6Bytes source{};
    Ipv6Bytes destination{};
    uint8_t protocol = 0;  // the quoted header's next header
    // UDP datagrams: the ports.
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    // ICMPv6 echo requests: the identifier and sequence number.
    uint16_t echoId = 0;
    uint16_t echoSequence = 0;
};

struct Icmp6Message {
    IcmpHeader header;  // the second word read as id and sequence, as for echo messages
    Bytes body;         // everything behind the 8-byte header
    // For destination-unreachable, packet-too-big and time-exceeded messages
    // whose body holds an IPv6 header and the first 8 bytes behind it.
    std::optional<QuotedDatagram6> quoted;
};

// An ICMPv6 message that starts at its header, as ICMPv6 sockets (ping and
// raw alike) hand it out. `body` of the answer points into `bytes`.
std::optional<Icmp6Message> ParseIcmp6Message(Bytes bytes);

// An echo request with checksum 0: the kernel fills in the ICMPv6 checksum,
// which covers a pseudo header only it knows in full.
std::vector<uint8_t> BuildEcho6Request(uint16_t id, uint16_t sequence, Bytes payload);

// An echo request as BuildEcho6Request builds it, its first two payload bytes
// chosen by HoldIcmpChecksum so that the message sums to `checksum` without
// the pseudo header: with one source and destination, the checksum the kernel
// then writes is the same for every sequence. Nothing when the payload is
// shorter than two bytes.
std::optional<std::vector<uint8_t>> BuildFlowEcho6Request(uint16_t id, uint16_t sequence, Bytes payload,
                                                          uint16_t checksum);

// An ICMPv6 error from `from` to `to` quoting a 40-byte IPv6 header and an
// 8-byte UDP or echo header built from `quoted`, with its checksum.
std::vector<uint8_t> BuildIcmp6Error(uint8_t type, uint8_t code, const Ipv6Bytes& from,
                                     const Ipv6Bytes& to, const QuotedDatagram6& quoted);

// The ICMPv6 checksum of `message` sent from `from` to `to`.
uint16_t Icmp6Checksum(const Ipv6Bytes& from, const Ipv6Bytes& to, Bytes message);

}  // namespace packet
