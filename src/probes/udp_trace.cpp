#include "probes/udp_trace.h"

#include "platform/blocking_step.h"
#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "probes/udp_probe.h"
#include "resolution/modIP_DomainsAPI.h"
#include "window/results_list.h"

#include <array>
#include <utility>

using namespace winsock;

namespace {

constexpr int32_t kLastHop = 255;
constexpr int kProbesPerHop = 3;
const QByteArray kTracePayload(32, ' ');

// Each probe of a hop has a socket pair of its own, so a source port of its
// own, which every answer quotes: an answer that comes after its probe stopped
// waiting is passed over by the next probe instead of being timed for it. The
// hop before keeps its sockets while the next hop probes, so a new probe never
// takes over the port of one whose answer may still be on its way.
class HopSockets {
public:
    using Pairs = std::array<ProbeSocketPair, kProbesPerHop>;

    ~HopSockets()
    {
        Close(current_);
        Close(previous_);
    }

    explicit HopSockets(int16_t family) : family_(family) {}

    // Sets up the three pairs of the next hop; false when one fails.
    bool OpenHop(int32_t hop)
    {
        Close(previous_);
        std::swap(previous_, current_);
        for (ProbeSocketPair& pair : current_)
            if (!OpenProbeSocketPair(pair, hop, family_)) return false;
        return true;
    }

    ProbeSocketPair& operator[](int probe) { return current_[size_t(probe)]; }

private:
    int16_t family_;
    Pairs current_;
    Pairs previous_;

    static void Close(Pairs& pairs)
    {
        for (ProbeSocketPair& pair : pairs) CloseProbeSocketPair(pair);
    }
};

// Probes hop after hop; returns the closing message, empty after the last hop.
// The source record lives across hops: a hop that stays silent keeps the
// address of the answer before it, and so ends the trace as unreachable.
template <class Record>
QString TraceHops(const QString& targetText, const Record& destination, int16_t family, ResultsList& list,
                  const ProbeFlags& flags)
{
    QString previousAddress;
    Record source{};
    HopSockets sockets(family);
    for (int32_t hop = 1; hop <= kLastHop; ++hop) {
        if (!sockets.OpenHop(hop)) return QStringLiteral("ERROR!");
        double sumSeconds = 0;
        for (int probe = 0; probe < kProbesPerHop; ++probe) {
            platform::PumpEvents();
            const ProbeOutcome outcome =
                platform::RunBlocking([&] { return SendProbe(sockets[probe], destination, kTracePayload, source); });
            if (outcome.sendError) {
                SetLastProbeFailure(SendFailureText(outcome.sendError));
                return QStringLiteral("ERROR!");
            }
            sumSeconds += outcome.elapsedSeconds;
        }

        const auto meanMs = float(sumSeconds / kProbesPerHop * 1000);
        const QString hopAddress = SenderText(source);
        if (hopAddress == previousAddress) return QStringLiteral("Host Unreachable!");
        previousAddress = hopAddress;
        AddTimedRow(list, QString::number(hop), hopAddress,
                    FormatMilliseconds(meanMs, 2) + QStringLiteral("ms"), RowColor(meanMs));
        platform::PumpEvents();

        // A zone names the target's link; an answer's address comes without one.
        if (hopAddress == targetText.section(QLatin1Char('%'), 0, 0)) return QStringLiteral("Done");
        if (flags.abortRequested) return QStringLiteral("Aborted!");
    }
    return {};
}

}  // namespace

void Trace(const QString& host, ResultsList& list, const ProbeFlags& flags)
{
    SetLastProbeFailure({});
    const QString targetText = HostToAddressText(host, true);
    QString message = QStringLiteral("ERROR!");
    if (targetText == kNoAddressText) {
        SetLastProbeFailure(QStringLiteral("No address for %1.").arg(host));
    } else if (const std::optional<sockaddr_in> mapped = MappedProbeDestination(targetText)) {
        message = TraceHops(SenderText(*mapped), *mapped, kAfInet, list, flags);
    } else if (const std::optional<sockaddr_in6> destination6 = ProbeDestination6(targetText)) {
        message = TraceHops(targetText, *destination6, kAfInet6, list, flags);
    } else {
        const sockaddr_in destination = ProbeDestination(LookupHostAddress(host, false));
        message = TraceHops(targetText, destination, kAfInet, list, flags);
    }
    if (!message.isEmpty()) AddMessageRow(list, message);
    EndWinsockSession();
}
