#include "probes/icmp_trace.h"

#include "platform/blocking_step.h"
#include "platform/net/icmp.h"
#include "platform/net/icmp6.h"
#include "platform/net/ipv6_text.h"
#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "platform/net/winsock.h"
#include "probes/icmp_echo.h"
#include "resolution/modIP_DomainsAPI.h"
#include "window/results_list.h"

#include <QLocale>
#include <functional>
#include <optional>

namespace {

constexpr int16_t kLastHop = 255;
constexpr int16_t kMostUnansweredInARow = 3;
constexpr uint32_t kTimeoutMs = 2400;
const QByteArray kTracePayload(32, 'a');

// Whole milliseconds in the pattern "0.00" with the user's decimal separator,
// then "ms": 12 -> "12.00ms", or "12,00ms" in a German locale.
QString TimeText(int32_t roundTripTime)
{
    return QString::number(roundTripTime) + QLocale::system().decimalPoint() + QStringLiteral("00ms");
}

// Whoever answered the echo of one TTL, and after how long.
struct HopAnswer {
    QString address;
    int32_t roundTripTime;
};
// An echo of one TTL: its answer, if any; `sent` false when it could not be
// sent (the library's IP_GENERAL_FAILURE), which ends the trace.
struct HopEcho {
    bool sent;
    std::optional<HopAnswer> answer;
};
using EchoWithTtl = std::function<HopEcho(uint8_t ttl)>;

EchoWithTtl Ipv4Echoes(icmp::HANDLE handle, uint32_t address)
{
    return [handle, address](uint8_t ttl) -> HopEcho {
        IcmpEchoReply reply;
        icmp::IP_OPTION_INFORMATION options;
        options.Ttl = ttl;
        const uint32_t replies = platform::RunBlocking([&] {
            return icmp::IcmpSendEcho(handle, address, kTracePayload.constData(), uint16_t(kTracePayload.size()),
                                      &options, reply.bytes.data(), IcmpEchoReply::kSize, kTimeoutMs);
        });
        if (replies != 1) return {reply.Status() != icmp::IP_GENERAL_FAILURE, std::nullopt};
        return {true, HopAnswer{AddressToDotted(reply.Address()), reply.RoundTripTime()}};
    };
}

EchoWithTtl Ipv6Echoes(icmp::HANDLE handle, const platform::Ipv6Address& address)
{
    return [handle, address](uint8_t hopLimit) -> HopEcho {
        icmp::Icmp6EchoReply reply;
        const uint32_t replies = platform::RunBlocking([&] {
            return icmp::Icmp6SendEcho2(handle, address, kTracePayload.constData(), uint16_t(kTracePayload.size()),
                                        hopLimit, reply, kTimeoutMs);
        });
        if (replies != 1) return {reply.Status != icmp::IP_GENERAL_FAILURE, std::nullopt};
        return {true, HopAnswer{QString::fromStdString(platform::FormatIpv6(reply.Address)),
                                int32_t(reply.RoundTripTime)}};
    };
}

// Probes TTL after TTL; returns the closing message, empty after TTL 255, and
// "ERROR!" when an echo could not be sent.
QString TraceHops(const QString& addressText, const EchoWithTtl& echo, ResultsList& list, const ProbeFlags& flags)
{
    // A zone names the target's link; an answer's address comes without one.
    const QString targetText = addressText.section(QLatin1Char('%'), 0, 0);
    QString lastAnswerAddress;
    int16_t unanswered = 0;
    for (int16_t hop = 1; hop <= kLastHop; ++hop) {
        const HopEcho echoed = echo(uint8_t(hop));
        if (!echoed.sent) return QStringLiteral("ERROR!");
        if (const std::optional<HopAnswer>& answer = echoed.answer) {
            lastAnswerAddress = answer->address;
            const int32_t rtt = answer->roundTripTime;
            AddTimedRow(list, QString::number(hop), lastAnswerAddress, TimeText(rtt), RowColor(rtt));
            unanswered = 0;
        } else {
            --hop;  // the same TTL again
            ++unanswered;
        }
        platform::PumpEvents();

        if (unanswered > kMostUnansweredInARow) return QStringLiteral("Host Unreachable!");
        if (lastAnswerAddress == targetText) return QStringLiteral("Done");
        if (flags.abortRequested) return QStringLiteral("Aborted!");
    }
    return {};
}

}  // namespace

void TraceIcmp(const QString& addressText, ResultsList& list, const ProbeFlags& flags)
{
    if (!StartWinsockSession()) {
        AddMessageRow(list, QStringLiteral("ERROR!"));
        return;
    }
    const auto ipv6 = platform::ParseIpv6Text(platform::ToAnsi(addressText).toStdString());
    const icmp::HANDLE handle = ipv6 ? icmp::Icmp6CreateFile() : icmp::IcmpCreateFile();
    if (handle == 0) {
        AddMessageRow(list, QStringLiteral("ERROR!"));
        EndWinsockSession();
        return;
    }
    const EchoWithTtl echo = ipv6 ? Ipv6Echoes(handle, *ipv6)
                                  : Ipv4Echoes(handle, winsock::inet_addr(platform::ToAnsi(addressText).constData()));
    const QString message = TraceHops(addressText, echo, list, flags);
    if (!message.isEmpty()) AddMessageRow(list, message);
    if (ipv6)
        icmp::Icmp6CloseHandle(handle);
    else
        icmp::IcmpCloseHandle(handle);
    EndWinsockSession();
}
