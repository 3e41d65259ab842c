#include "probes/udp_trace.h"

#include "platform/blocking_step.h"
#include "platform/runtime.h"
#include "probes/udp_probe.h"
#include "resolution/modIP_DomainsAPI.h"
#include "results/results_list.h"

using namespace winsock;

namespace {

constexpr int32_t kLastHop = 255;
constexpr int kProbesPerHop = 3;
const QByteArray kTracePayload(32, ' ');

// Probes hop after hop; returns the closing message, empty after the last hop.
// The source record lives across hops: a hop that stays silent keeps the
// address of the answer before it, and so ends the trace as unreachable.
QString TraceHops(const QString& targetText, const sockaddr_in& destination, ResultsList& list,
                  const ProbeFlags& flags)
{
    QString previousAddress;
    sockaddr_in source{};
    for (int32_t hop = 1; hop <= kLastHop; ++hop) {
        ProbeSocketPair pair;
        if (!OpenProbeSocketPair(pair, hop)) return QStringLiteral("ERROR!");
        double sumSeconds = 0;
        for (int probe = 0; probe < kProbesPerHop; ++probe) {
            platform::PumpEvents();
            sumSeconds += platform::RunBlocking([&] { return SendProbe(pair, destination, kTracePayload, source); })
                              .elapsedSeconds;
        }
        CloseProbeSocketPair(pair);

        const auto meanMs = float(sumSeconds / kProbesPerHop * 1000);
        const QString hopAddress = AddressToDotted(source.sin_addr.s_addr);
        if (hopAddress == previousAddress) return QStringLiteral("Host Unreachable!");
        previousAddress = hopAddress;
        AddTimedRow(list, QString::number(hop), hopAddress,
                    FormatMilliseconds(meanMs, 2) + QStringLiteral("ms"), RowColor(meanMs));
        platform::PumpEvents();

        if (hopAddress == targetText) return QStringLiteral("Done");
        if (flags.abortRequested) return QStringLiteral("Aborted!");
    }
    return {};
}

}  // namespace

void Trace(const QString& host, ResultsList& list, const ProbeFlags& flags)
{
    SetLastProbeFailure({});
    const QString targetText = HostToDottedAddress(host, true);
    QString message = QStringLiteral("ERROR!");
    if (targetText == kNoAddressText) {
        SetLastProbeFailure(QStringLiteral("No address for %1.").arg(host));
    } else {
        const sockaddr_in destination = ProbeDestination(LookupHostAddress(host, false));
        message = TraceHops(targetText, destination, list, flags);
    }
    if (!message.isEmpty()) AddMessageRow(list, message);
    EndWinsockSession();
}
