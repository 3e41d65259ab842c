/*
 * Sends one ICMP echo for an address given as text and leaves the outcome in a fixed 288-byte
 * reply area read as little-endian words. IPv6 text is tried first and goes through the ICMPv6
 * calls, whose answer is copied into the area's status and time fields; any other text is parsed
 * as dotted IPv4 and handed to the library, which writes the area itself. Each path opens its own
 * ICMP handle, waits in platform::RunBlocking, and closes the handle before returning the status.
 */
#include "probes/icmp_echo.h"

#include "platform/blocking_step.h"
#include "platform/net/icmp.h"
#include "platform/net/icmp6.h"
#include "platform/net/ipv6_text.h"
#include "platform/runtime.h"
#include "platform/net/winsock.h"

#include <cstring>

namespace {

// One byte less than the area is passed as the reply size, 287 of 288.
constexpr uint32_t kReplySizePassed = IcmpEchoReply::kSize - 1;
constexpr uint32_t kTimeoutMs = 500;

uint32_t ReadLe32(const IcmpEchoReply& reply, int offset)
{
    uint32_t value = 0;
    // Bytes are read highest first, e.g. bytes 04 00 00 00 at offset 4 give the status 4.
    for (int i = 3; i >= 0; --i) value = (value << 8) | reply.bytes[size_t(offset + i)];
    return value;
}

void WriteLe32(IcmpEchoReply& reply, int offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) reply.bytes[size_t(offset + i)] = uint8_t(value >> (8 * i));
}

}  // namespace

uint32_t IcmpEchoReply::Address() const
{
    uint32_t address;
    std::memcpy(&address, bytes.data(), sizeof address);
    return address;
}

uint32_t IcmpEchoReply::Status() const
{
    return ReadLe32(*this, 4);
}

int32_t IcmpEchoReply::RoundTripTime() const
{
    return int32_t(ReadLe32(*this, 8));
}

namespace {

int32_t SendIcmp6Echo(const platform::Ipv6Address& address, const QString& requestData, IcmpEchoReply& reply)
{
    const icmp::HANDLE handle = icmp::Icmp6CreateFile();
    if (handle == 0) return 0;
    const QByteArray payload = platform::ToAnsi(requestData);
    icmp::Icmp6EchoReply answer;
    platform::RunBlocking([&] {
        return icmp::Icmp6SendEcho2(handle, address, payload.constData(), uint16_t(payload.size()), 0, answer,
                                    kTimeoutMs);
    });
    // The area is cleared so the Address and unused fields read 0 for an IPv6 answer.
    reply.bytes.fill(0);
    WriteLe32(reply, 4, answer.Status);
    WriteLe32(reply, 8, answer.RoundTripTime);
    icmp::Icmp6CloseHandle(handle);
    return int32_t(answer.Status);
}

}  // namespace

int32_t SendIcmpEcho(const QString& addressText, const QString& requestData, IcmpEchoReply& reply)
{
    if (const auto ipv6 = platform::ParseIpv6Text(platform::ToAnsi(addressText).toStdString()))
        return SendIcmp6Echo(*ipv6, requestData, reply);
    const uint32_t address = winsock::inet_addr(platform::ToAnsi(addressText).constData());
    if (address == winsock::kInaddrNone) return -1;

    const icmp::HANDLE handle = icmp::IcmpCreateFile();
    if (handle == 0) return 0;
    const QByteArray payload = platform::ToAnsi(requestData);
    const uint32_t replies = platform::RunBlocking([&] {
        return icmp::IcmpSendEcho(handle, address, payload.constData(), uint16_t(payload.size()), nullptr,
                                  reply.bytes.data(), kReplySizePassed, kTimeoutMs);
    });
    // The record may still say "success" from before (zero-filled, or an
    // earlier echo's answer) when the library wrote nothing into it.
    if (replies == 0 && reply.Status() == icmp::IP_SUCCESS) WriteLe32(reply, 4, icmp::IP_REQ_TIMED_OUT);
    const int32_t result = int32_t(reply.Status());
    icmp::IcmpCloseHandle(handle);
    return result;
}
