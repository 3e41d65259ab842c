/*
 * Does for IPv6 and ICMPv6 what packet.cpp does for IPv4: parses the fixed 40-byte header and
 * ICMPv6 messages, reading their header with the shared ParseIcmpHeader since the layout is the
 * same, and quotes for unreachable, packet-too-big and time-exceeded errors. Echo requests are
 * built with their checksum field zero; BuildFlowEcho6Request only holds the sum of the message
 * bytes with HoldIcmpChecksum, while BuildIcmp6Error sets a full checksum over the pseudo header
 * with Icmp6Checksum.
 */
#include "platform/packet6.h"

#include <algorithm>

namespace packet {

namespace {

uint16_t ReadBigEndian16(Bytes bytes, size_t offset)
{
    return uint16_t((bytes[offset] << 8) | bytes[offset + 1]);
}

void WriteBigEndian16(std::vector<uint8_t>& out, size_t offset, uint16_t value)
{
    out[offset] = uint8_t(value >> 8);
    out[offset + 1] = uint8_t(value);
}

Ipv6Bytes ReadAddress(Bytes bytes, size_t offset)
{
    Ipv6Bytes address;
    // The caller keeps offset + 16 inside bytes; ParseIpv6Header checks for 40 bytes before
    // reading both addresses.
    std::copy_n(bytes.begin() + ptrdiff_t(offset), address.size(), address.begin());
    return address;
}

bool QuotesADatagram(uint8_t type)
{
    return type == kIcmp6DestinationUnreachable || type == kIcmp6PacketTooBig ||
           type == kIcmp6TimeExceeded;
}

std::optional<QuotedDatagram6> ParseQuotedDatagram(Bytes body)
{
    const auto ip = ParseIpv6Header(body);
    // The transport is read right behind the fixed header, so protocol is whatever next header the
    // fixed header names.
    if (!ip || body.size() < kIpv6HeaderLength + 8) return std::nullopt;
    const Bytes transport = body.subspan(kIpv6HeaderLength, 8);

    QuotedDatagram6 quoted;
    quoted.source = ip->source;
    quoted.destination = ip->destination;
    quoted.protocol = ip->nextHeader;
    if (ip->nextHeader == kProtocolUdp) {
        quoted.sourcePort = ReadBigEndian16(transport, 0);
        quoted.destinationPort = ReadBigEndian16(transport, 2);
    } else if (ip->nextHeader == kProtocolIcmpv6 && transport[0] == kIcmp6EchoRequest) {
        quoted.echoId = ReadBigEndian16(transport, 4);
        quoted.echoSequence = ReadBigEndian16(transport, 6);
    }
    return quoted;
}

std::vector<uint8_t> Ipv6HeaderBytes(const QuotedDatagram6& quoted, size_t payloadLength)
{
    std::vector<uint8_t> header(kIpv6HeaderLength, 0);
    header[0] = 0x60;  // version 6
    // Here the length covers only what follows the 40-byte header, unlike the IPv4 total length.
    WriteBigEndian16(header, 4, uint16_t(payloadLength));
    header[6] = quoted.protocol;
    header[7] = 1;  // the hop limit it had left where it died
    std::copy(quoted.source.begin(), quoted.source.end(), header.begin() + 8);
    std::copy(quoted.destination.begin(), quoted.destination.end(), header.begin() + 24);
    return header;
}

}  // namespace

std::optional<Ipv6Header> ParseIpv6Header(Bytes bytes)
{
    // payloadLength is read as it stands and not checked against the size of bytes.
    if (bytes.size() < kIpv6HeaderLength || (bytes[0] >> 4) != 6) return std::nullopt;
    Ipv6Header header;
    header.payloadLength = ReadBigEndian16(bytes, 4);
    header.nextHeader = bytes[6];
    header.hopLimit = bytes[7];
    header.source = ReadAddress(bytes, 8);
    header.destination = ReadAddress(bytes, 24);
    return header;
}

std::optional<Icmp6Message> ParseIcmp6Message(Bytes bytes)
{
    const auto header = ParseIcmpHeader(bytes);
    if (!header) return std::nullopt;
    Icmp6Message message{*header, bytes.subspan(kIcmpHeaderLength), std::nullopt};
    // A quote that does not parse leaves quoted empty but still answers the message.
    if (QuotesADatagram(header->type)) message.quoted = ParseQuotedDatagram(message.body);
    return message;
}

std::vector<uint8_t> BuildEcho6Request(uint16_t id, uint16_t sequence, Bytes payload)
{
    std::vector<uint8_t> message(kIcmpHeaderLength, 0);
    message[0] = kIcmp6EchoRequest;
    WriteBigEndian16(message, 4, id);
    WriteBigEndian16(message, 6, sequence);
    message.insert(message.end(), payload.begin(), payload.end());
    // The checksum field stays zero: an ICMPv6 checksum covers the addresses, which this builder
    // does not take.
    return message;
}

std::optional<std::vector<uint8_t>> BuildFlowEcho6Request(uint16_t id, uint16_t sequence, Bytes payload,
                                                          uint16_t checksum)
{
    std::vector<uint8_t> message = BuildEcho6Request(id, sequence, payload);
    // The held sum leaves out the pseudo header, as the echo6 CHECKSUM field describes, and the
    // checksum field stays zero; fails when the payload has fewer than two bytes.
    if (!HoldIcmpChecksum(message, kIcmpHeaderLength, checksum)) return std::nullopt;
    return message;
}

std::vector<uint8_t> BuildIcmp6Error(uint8_t type, uint8_t code, const Ipv6Bytes& from,
                                     const Ipv6Bytes& to, const QuotedDatagram6& quoted)
{
    // A UDP quote has length 8 and checksum 0; an ICMPv6 quote is an empty echo request of 8 bytes
    // with its checksum zero; any other protocol quotes 8 zero bytes.
    std::vector<uint8_t> transport(8, 0);
    if (quoted.protocol == kProtocolUdp) {
        WriteBigEndian16(transport, 0, quoted.sourcePort);
        WriteBigEndian16(transport, 2, quoted.destinationPort);
        WriteBigEndian16(transport, 4, uint16_t(kUdpHeaderLength));
    } else if (quoted.protocol == kProtocolIcmpv6) {
        transport = BuildEcho6Request(quoted.echoId, quoted.echoSequence, {});
    }
    std::vector<uint8_t> message(kIcmpHeaderLength, 0);
    message[0] = type;
    message[1] = code;
    // The quoted header's payload length is the 8 transport bytes.
    const std::vector<uint8_t> header = Ipv6HeaderBytes(quoted, transport.size());
    message.insert(message.end(), header.begin(), header.end());
    message.insert(message.end(), transport.begin(), transport.end());
    // The checksum field is still zero while summing, as the message was built zeroed.
    WriteBigEndian16(message, 2, Icmp6Checksum(from, to, message));
    return message;
}

uint16_t Icmp6Checksum(const Ipv6Bytes& from, const Ipv6Bytes& to, Bytes message)
{
    // Pseudo header: source, destination, 32-bit length, three zero bytes, next header.
    std::vector<uint8_t> summed(from.begin(), from.end());
    summed.insert(summed.end(), to.begin(), to.end());
    const auto length = uint32_t(message.size());
    for (int shift = 24; shift >= 0; shift -= 8) summed.push_back(uint8_t(length >> shift));
    summed.insert(summed.end(), {0, 0, 0, kProtocolIcmpv6});
    summed.insert(summed.end(), message.begin(), message.end());
    return InternetChecksum(summed);
}

}  // namespace packet
