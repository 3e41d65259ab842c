/*
 * Parses IPv4 and ICMP from byte spans and builds echo requests, ICMP errors and IPv4 packets. The
 * parsers nest: ParseIcmpPacket reads the IP header, then ParseIcmpMessage reads the ICMP header
 * behind its options, and for time-exceeded and unreachable messages ParseQuotedDatagram reads the
 * IP header and eight transport bytes that the error quotes. Each builder writes its fields into
 * zeroed bytes and sets the checksum last, over the finished message; BuildFlowEchoRequest first
 * lets HoldIcmpChecksum fix two payload bytes so that this last checksum comes out as asked.
 */
#include "platform/packet.h"

#include <cstring>

namespace packet {

namespace {

uint16_t ReadBigEndian16(Bytes bytes, size_t offset)
{
    // The caller keeps offset + 1 inside bytes; nothing is checked here.
    return uint16_t((bytes[offset] << 8) | bytes[offset + 1]);
}

// Four bytes as they stand, i.e. an address in network byte order.
uint32_t ReadNetworkOrder32(Bytes bytes, size_t offset)
{
    // memcpy keeps the byte order and does not depend on the offset's alignment.
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void WriteBigEndian16(std::vector<uint8_t>& out, size_t offset, uint16_t value)
{
    out[offset] = uint8_t(value >> 8);
    out[offset + 1] = uint8_t(value);
}

void WriteNetworkOrder32(std::vector<uint8_t>& out, size_t offset, uint32_t value)
{
    std::memcpy(out.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> Ipv4HeaderBytes(uint32_t source, uint32_t destination, uint8_t protocol,
                                     uint8_t ttl, size_t payloadLength)
{
    // Fields not written here (type of service, id, flags, fragment offset) stay zero, and so does
    // the checksum field when the header is summed.
    std::vector<uint8_t> header(kIpv4MinimumHeaderLength, 0);
    header[0] = 0x45;  // version 4, five 32-bit words
    WriteBigEndian16(header, 2, uint16_t(kIpv4MinimumHeaderLength + payloadLength));
    header[8] = ttl;
    header[9] = protocol;
    WriteNetworkOrder32(header, 12, source);
    WriteNetworkOrder32(header, 16, destination);
    WriteBigEndian16(header, 10, InternetChecksum(header));
    return header;
}

void SetIcmpChecksum(std::vector<uint8_t>& message)
{
    // The field is zeroed first so that the old checksum is not summed into the new one.
    WriteBigEndian16(message, 2, 0);
    WriteBigEndian16(message, 2, InternetChecksum(message));
}

// The datagram an error quotes: its IP header, then at least the 8 bytes behind it.
std::optional<QuotedDatagram> ParseQuotedDatagram(Bytes body)
{
    const auto ip = ParseIpv4Header(body);
    // headerLength includes options, so the quoted transport starts behind them; fewer than 8
    // bytes behind the header gives no quote.
    if (!ip || body.size() < ip->headerLength + 8) return std::nullopt;
    const Bytes transport = body.subspan(ip->headerLength, 8);

    QuotedDatagram quoted;
    quoted.source = ip->source;
    quoted.destination = ip->destination;
    quoted.protocol = ip->protocol;
    if (ip->protocol == kProtocolUdp) {
        quoted.sourcePort = ReadBigEndian16(transport, 0);
        quoted.destinationPort = ReadBigEndian16(transport, 2);
    } else if (ip->protocol == kProtocolIcmp && transport[0] == kIcmpEchoRequest) {
        quoted.echoId = ReadBigEndian16(transport, 4);
        quoted.echoSequence = ReadBigEndian16(transport, 6);
    }
    return quoted;
}

bool QuotesADatagram(uint8_t type)
{
    return type == kIcmpTimeExceeded || type == kIcmpDestinationUnreachable;
}

}  // namespace

std::optional<Ipv4Header> ParseIpv4Header(Bytes bytes)
{
    if (bytes.size() < kIpv4MinimumHeaderLength) return std::nullopt;
    if ((bytes[0] >> 4) != 4) return std::nullopt;
    Ipv4Header header;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60; below 5 words it is
    // refused.
    header.headerLength = size_t(bytes[0] & 0x0F) * 4;
    if (header.headerLength < kIpv4MinimumHeaderLength || header.headerLength > bytes.size())
        return std::nullopt;
    // totalLength is read as it stands and not checked against the size of bytes.
    header.totalLength = ReadBigEndian16(bytes, 2);
    header.ttl = bytes[8];
    header.protocol = bytes[9];
    header.source = ReadNetworkOrder32(bytes, 12);
    header.destination = ReadNetworkOrder32(bytes, 16);
    return header;
}

std::optional<IcmpHeader> ParseIcmpHeader(Bytes bytes)
{
    if (bytes.size() < kIcmpHeaderLength) return std::nullopt;
    IcmpHeader header;
    header.type = bytes[0];
    header.code = bytes[1];
    header.checksum = ReadBigEndian16(bytes, 2);
    header.id = ReadBigEndian16(bytes, 4);
    header.sequence = ReadBigEndian16(bytes, 6);
    return header;
}

std::optional<IcmpMessage> ParseIcmpMessage(Bytes bytes)
{
    const auto header = ParseIcmpHeader(bytes);
    if (!header) return std::nullopt;
    IcmpMessage message{*header, bytes.subspan(kIcmpHeaderLength), std::nullopt};
    // A quote that does not parse leaves quoted empty but still answers the message.
    if (QuotesADatagram(header->type)) message.quoted = ParseQuotedDatagram(message.body);
    return message;
}

std::optional<IcmpPacket> ParseIcmpPacket(Bytes bytes)
{
    const auto ip = ParseIpv4Header(bytes);
    if (!ip || ip->protocol != kProtocolIcmp) return std::nullopt;
    // The ICMP message starts behind the options, not at a fixed 20 bytes.
    const auto icmp = ParseIcmpMessage(bytes.subspan(ip->headerLength));
    if (!icmp) return std::nullopt;
    return IcmpPacket{*ip, *icmp};
}

uint16_t InternetChecksum(Bytes bytes)
{
    uint32_t sum = 0;
    size_t i = 0;
    // An odd last byte is summed as the high byte of a word padded with zero. Example: words
    // 0xFFFF and 0x0002 sum to 0x10001, fold to 0x0002 and give checksum 0xFFFD.
    for (; i + 1 < bytes.size(); i += 2) sum += ReadBigEndian16(bytes, i);
    if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

std::vector<uint8_t> BuildEchoRequest(uint16_t id, uint16_t sequence, Bytes payload)
{
    std::vector<uint8_t> message(kIcmpHeaderLength, 0);
    message[0] = kIcmpEchoRequest;
    WriteBigEndian16(message, 4, id);
    WriteBigEndian16(message, 6, sequence);
    message.insert(message.end(), payload.begin(), payload.end());
    SetIcmpChecksum(message);
    return message;
}

bool HoldIcmpChecksum(std::span<uint8_t> message, size_t at, uint16_t checksum)
{
    // The two bytes must lie behind the header, at an even offset, inside the message; otherwise
    // nothing is written.
    if (at < kIcmpHeaderLength || at % 2 || at + 2 > message.size()) return false;
    const uint8_t field[2] = {message[2], message[3]};
    // With the checksum field and the two target bytes zero, InternetChecksum gives the complement
    // of the sum of all other words.
    message[2] = message[3] = message[at] = message[at + 1] = 0;
    // The complement of the sum of the other words; adding ~checksum to it in
    // ones' complement gives the word that brings the sum to ~checksum.
    uint32_t word = uint32_t(InternetChecksum(message)) + uint16_t(~checksum);
    while (word >> 16) word = (word & 0xFFFF) + (word >> 16);
    message[at] = uint8_t(word >> 8);
    message[at + 1] = uint8_t(word);
    // The checksum field gets back what it held; the caller sets it.
    message[2] = field[0];
    message[3] = field[1];
    return true;
}

std::optional<std::vector<uint8_t>> BuildFlowEchoRequest(uint16_t id, uint16_t sequence, Bytes payload,
                                                         uint16_t checksum)
{
    std::vector<uint8_t> message = BuildEchoRequest(id, sequence, payload);
    // Fails only when the payload has fewer than two bytes; the checksum SetIcmpChecksum then
    // writes is the one asked for, since the field is zero while summing.
    if (!HoldIcmpChecksum(message, kIcmpHeaderLength, checksum)) return std::nullopt;
    SetIcmpChecksum(message);
    return message;
}

std::vector<uint8_t> BuildIcmpError(uint8_t type, uint8_t code, const QuotedDatagram& quoted)
{
    // A UDP quote has length 8 (header only) and checksum 0; an ICMP quote is an empty echo
    // request of exactly 8 bytes with its own checksum; any other protocol quotes 8 zero bytes.
    std::vector<uint8_t> transport(8, 0);
    if (quoted.protocol == kProtocolUdp) {
        WriteBigEndian16(transport, 0, quoted.sourcePort);
        WriteBigEndian16(transport, 2, quoted.destinationPort);
        WriteBigEndian16(transport, 4, uint16_t(kUdpHeaderLength));
    } else if (quoted.protocol == kProtocolIcmp) {
        transport = BuildEchoRequest(quoted.echoId, quoted.echoSequence, {});
    }
    std::vector<uint8_t> message(kIcmpHeaderLength, 0);
    message[0] = type;
    message[1] = code;
    const auto quotedPacket =
        BuildIpv4Packet(quoted.source, quoted.destination, quoted.protocol, 1, transport);
    message.insert(message.end(), quotedPacket.begin(), quotedPacket.end());
    SetIcmpChecksum(message);
    return message;
}

std::vector<uint8_t> BuildIpv4Packet(uint32_t source, uint32_t destination, uint8_t protocol,
                                     uint8_t ttl, Bytes payload)
{
    std::vector<uint8_t> packet = Ipv4HeaderBytes(source, destination, protocol, ttl, payload.size());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

}  // namespace packet
