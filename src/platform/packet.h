#pragma once
// IPv4 and ICMP packets as bytes: parsing and building, pure code over byte
// spans. Every parser checks sizes before it reads and answers nothing for
// bytes that do not hold what it looks for.
//
// Addresses are IPv4 addresses in network byte order (as in_addr.s_addr holds
// them); ports, ids and sequence numbers are in host byte order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace packet {

using Bytes = std::span<const uint8_t>;

constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolUdp = 17;

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;

constexpr size_t kIpv4MinimumHeaderLength = 20;
constexpr size_t kIcmpHeaderLength = 8;
constexpr size_t kUdpHeaderLength = 8;

struct Ipv4Header {
    size_t headerLength = 0;  // in bytes, options included (20..60)
    uint16_t totalLength = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
};

// The header at the start of `bytes`; nothing unless it is IPv4 with a header
// length of at least 20 bytes that `bytes` holds completely.
std::optional<Ipv4Header> ParseIpv4Header(Bytes bytes);

struct IcmpHeader {
    uint8_t type = 0;
    uint8_t code = 0;
    uint16_t checksum = 0;
    // The second word: identifier and sequence number of an echo message.
    uint16_t id = 0;
    uint16_t sequence = 0;
};

std::optional<IcmpHeader> ParseIcmpHeader(Bytes bytes);

// What an ICMP error quotes of the datagram that provoked it.
struct QuotedDatagram {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint8_t protocol = 0;
    // UDP datagrams: the ports.
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    // ICMP echo requests: the identifier and sequence number.
    uint16_t echoId = 0;
    uint16_t echoSequence = 0;
};

struct IcmpMessage {
    IcmpHeader header;
    Bytes body;  // everything behind the 8-byte ICMP header
    // For time-exceeded and destination-unreachable messages whose body holds
    // an IP header and the first 8 bytes behind it.
    std::optional<QuotedDatagram> quoted;
};

// An ICMP message that starts at the ICMP header (as a ping socket or the
// error queue hands it out). `body` of the answer points into `bytes`.
std::optional<IcmpMessage> ParseIcmpMessage(Bytes bytes);

struct IcmpPacket {
    Ipv4Header ip;
    IcmpMessage icmp;
};

// An IPv4 packet carrying ICMP, as a raw ICMP socket hands it out.
std::optional<IcmpPacket> ParseIcmpPacket(Bytes bytes);

// The Internet checksum (ones' complement sum of 16-bit words).
uint16_t InternetChecksum(Bytes bytes);

// An echo request: header with checksum, then the payload.
std::vector<uint8_t> BuildEchoRequest(uint16_t id, uint16_t sequence, Bytes payload);

// One flow's echoes (Paris traceroute): routers that balance load per flow
// hash an ICMP message's type, code and checksum, so every echo of a trace
// keeps one checksum whatever its sequence. This puts into the two bytes at
// the even offset `at` (behind the header) of an ICMP or ICMPv6 message the
// value that makes the Internet checksum of the message, its checksum field
// read as zero, equal `checksum`. The checksum field is left as it is. False,
// and nothing changed, when `at` is no such offset. (A sum never gives 0xffff:
// asked for it, the checksum comes out 0, the same for every echo as well.)
bool HoldIcmpChecksum(std::span<uint8_t> message, size_t at, uint16_t checksum);

// An echo request as BuildEchoRequest builds it, its first two payload bytes
// chosen by HoldIcmpChecksum so that its checksum is `checksum`; nothing when
// the payload is shorter than two bytes.
std::optional<std::vector<uint8_t>> BuildFlowEchoRequest(uint16_t id, uint16_t sequence, Bytes payload,
                                                         uint16_t checksum);

// An ICMP error message (e.g. time exceeded, port unreachable) with checksum,
// quoting a 20-byte IP header and an 8-byte UDP or echo header built from `quoted`.
std::vector<uint8_t> BuildIcmpError(uint8_t type, uint8_t code, const QuotedDatagram& quoted);

// An IPv4 packet (20-byte header, checksum set) around `payload`.
std::vector<uint8_t> BuildIpv4Packet(uint32_t source, uint32_t destination, uint8_t protocol,
                                     uint8_t ttl, Bytes payload);

}  // namespace packet
