#include "probes/icmp_trace.h"

#include "platform/blocking_step.h"
#include "platform/icmp.h"
#include "platform/runtime.h"
#include "platform/winsock.h"
#include "probes/icmp_echo.h"
#include "resolution/modIP_DomainsAPI.h"
#include "results/results_list.h"

#include <QLocale>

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

// Probes TTL after TTL; returns the closing message, empty after TTL 255.
QString TraceHops(const QString& addressText, uint32_t address, icmp::HANDLE handle, ResultsList& list,
                  const ProbeFlags& flags)
{
    IcmpEchoReply reply;
    icmp::IP_OPTION_INFORMATION options;
    QString lastAnswerAddress;
    int16_t unanswered = 0;
    for (int16_t hop = 1; hop <= kLastHop; ++hop) {
        options.Ttl = uint8_t(hop);
        const uint32_t replies = platform::RunBlocking([&] {
            return icmp::IcmpSendEcho(handle, address, kTracePayload.constData(), uint16_t(kTracePayload.size()),
                                      &options, reply.bytes.data(), IcmpEchoReply::kSize, kTimeoutMs);
        });
        if (replies == 1) {
            lastAnswerAddress = AddressToDotted(reply.Address());
            const int32_t rtt = reply.RoundTripTime();
            AddTimedRow(list, QString::number(hop), lastAnswerAddress, TimeText(rtt), RowColor(rtt));
            unanswered = 0;
        } else {
            --hop;  // the same TTL again
            ++unanswered;
        }
        platform::PumpEvents();

        if (unanswered > kMostUnansweredInARow) return QStringLiteral("Host Unreachable!");
        if (lastAnswerAddress == addressText) return QStringLiteral("Done");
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
    const uint32_t address = winsock::inet_addr(platform::ToAnsi(addressText).constData());
    const icmp::HANDLE handle = icmp::IcmpCreateFile();
    if (handle == 0) {
        AddMessageRow(list, QStringLiteral("ERROR!"));
        EndWinsockSession();
        return;
    }
    const QString message = TraceHops(addressText, address, handle, list, flags);
    if (!message.isEmpty()) AddMessageRow(list, message);
    icmp::IcmpCloseHandle(handle);
    EndWinsockSession();
}
