/*
 * Turns one trace, ping or multi-ping run into a ResultsTable laid out like the window's list,
 * together with ping statistics, whether the target answered, and the last failure. TraceRoute
 * gives the engine a TraceRows sink, wrapped in TraceNames when names are wanted; the sink appends
 * a row for each settled hop, fills host cells as names arrive, and adds a closing message row.
 * Pings loops PingOnce with a one-second pause kept on the network's clock. NetworkFailed builds
 * the same heading with one failed row when no network could be opened.
 */
#include "cli/runs.h"

#include "resolution/host_cache.h"
#include "results/row_texts.h"
#include "tracing/ping_once.h"
#include "tracing/trace_engine.h"
#include "tracing/trace_names.h"

#include <QDateTime>
#include <cmath>

namespace cli {

namespace {

constexpr double kPauseBetweenPingsMs = 1000;
constexpr int kPauseSliceMs = 20;

bool Echo(const RunSettings& settings)
{
    return settings.protocol == tracing::Protocol::Icmp;
}

RowStamp StampNow(const RunSettings& settings)
{
    return {QDateTime::currentDateTime(), tracing::ProtocolName(settings.protocol)};
}

// A message row has single spaces in its address and time cells and an empty host cell.
ResultRow MessageRow(const QString& message, const RunSettings& settings)
{
    return {message, QStringLiteral(" "), QString(), QStringLiteral(" "), StampNow(settings)};
}

// The host cell of an address: its name from the cache as the window's list
// finds it ("*" when it has none), empty when names were not asked for.
QString HostCell(const RunSettings& settings, const QString& address)
{
    return settings.hostNames ? LookupCachedHostName(*settings.hostNames, address, false) : QString();
}

// Any command other than Trace and MultiPing gets the Ping title, and only Trace gets the Hop
// column.
Gathered Heading(Command command, const Target& target)
{
    Gathered gathered;
    ResultsTable& table = gathered.table;
    table.listTitle = command == Command::Trace       ? QStringLiteral("Trace Route")
                      : command == Command::MultiPing ? QStringLiteral("Multi Ping")
                                                      : QStringLiteral("Ping");
    table.firstColumnHeader = command == Command::Trace ? QStringLiteral("Hop") : QStringLiteral("Time");
    table.targetHostName = target.hostName;
    table.targetAddress = target.address;
    return gathered;
}

// A hop's time as the window shows it: a UDP or TCP hop's mean with two
// decimals; an echo's whole milliseconds.
QString HopTimeText(const tracing::HopResult& hop, const RunSettings& settings)
{
    // An unanswered hop that has a failure shows the probe-failed text rather than the no-response
    // text.
    if (!hop.answered) return hop.failure.isEmpty() ? kNoResponseText : kProbeFailedText;
    // An echo of 12.9 ms shows as 12.
    if (Echo(settings)) return WholeMillisecondsText(int32_t(std::floor(hop.roundTripMs)));
    return MillisecondsText(float(hop.roundTripMs));
}

// Takes the engine's rows into the list, and the names as they come (one
// call at a time, from the trace's thread or a lookup's).
class TraceRows final : public tracing::TraceSink {
public:
    TraceRows(Gathered& gathered, const RunSettings& settings) : gathered_(gathered), settings_(settings) {}

    void HopSettled(const tracing::HopResult& hop) override
    {
        const QString address = hop.answered ? hop.address : QStringLiteral("*");
        gathered_.table.rows.push_back(
            {QString::number(hop.hop), address, QString(), HopTimeText(hop, settings_), StampNow(settings_)});
        // A later failure overwrites an earlier one, so only the last is kept.
        if (!hop.failure.isEmpty()) gathered_.failure = hop.failure;
    }
    void NameFound(int hop, const QString& name) override
    {
        std::vector<ResultRow>& rows = gathered_.table.rows;
        // Row hop-1 is taken to be the row of that hop. A name for a hop beyond the rows so far,
        // such as hop 3 when there are 2 rows, is dropped.
        if (hop >= 1 && size_t(hop) <= rows.size()) rows[size_t(hop - 1)].host = name;
    }
    void TraceEnded(const QString& closingMessage, const QString& failure) override
    {
        gathered_.table.rows.push_back(MessageRow(closingMessage, settings_));
        // Only the exact closing message "Done" counts as the target having answered.
        gathered_.targetAnswered = closingMessage == QLatin1String("Done");
        if (!failure.isEmpty()) gathered_.failure = failure;
    }

private:
    Gathered& gathered_;
    const RunSettings& settings_;
};

struct PingOutcome {
    QString text;
    PingStatus status;
    float milliseconds;  // as shown: an echo's in whole milliseconds
};

PingOutcome OutcomeOf(const tracing::PingResult& result, const RunSettings& settings)
{
    // A failure wins over everything else. An answer whose kind is anything other than Reached
    // counts as no response.
    if (!result.failure.isEmpty()) return {kProbeFailedText, PingStatus::ProbeFailed, 0};
    if (!result.answered || result.kind != tracing::AnswerKind::Reached)
        return {kNoResponseText, PingStatus::NoResponse, 0};
    // The floored value goes to both the text and the statistics, so an echo of 12.9 ms counts as
    // 12 in both.
    const float shown = Echo(settings) ? std::floor(float(result.roundTripMs)) : float(result.roundTripMs);
    return {MillisecondsText(shown), PingStatus::Answered, shown};
}

void AddPingRow(Gathered& gathered, const Target& target, const RunSettings& settings, const PingOutcome& outcome)
{
    gathered.table.rows.push_back(
        {TimeOfDayText(), target.address, HostCell(settings, target.address), outcome.text, StampNow(settings)});
    gathered.statistics.Add(outcome.status, outcome.milliseconds);
    if (outcome.status == PingStatus::Answered) gathered.targetAnswered = true;
}

// On the network's clock, so that a simulated network's pause takes no time.
void PauseOrAbort(tracing::ProbeNetwork& network, const std::atomic<bool>& abort)
{
    // The wait comes in slices of at most 20 ms, so abort is seen within a slice. ceil keeps the
    // last slice at 1 ms or more, so with 0.3 ms left it waits 1.
    const double endMs = network.NowMs() + kPauseBetweenPingsMs;
    while (!abort && network.NowMs() < endMs)
        network.Wait(int(std::min<double>(kPauseSliceMs, std::ceil(endMs - network.NowMs()))));
}

}  // namespace

Gathered TraceRoute(tracing::ProbeNetwork& network, const Target& target, const RunSettings& settings,
                    const std::atomic<bool>& abort)
{
    Gathered gathered = Heading(Command::Trace, target);
    TraceRows rows(gathered, settings);
    tracing::TraceOptions options;
    options.protocol = settings.protocol;
    options.target = target.address;
    if (settings.hostNames) {
        tracing::TraceNames named(rows, *settings.hostNames, abort);
        tracing::RunTrace(network, options, named, abort);
    } else {
        tracing::RunTrace(network, options, rows, abort);
    }
    return gathered;
}

Gathered Pings(tracing::ProbeNetwork& network, const Target& target, const RunSettings& settings, Command command,
               std::optional<int> count, const std::atomic<bool>& abort)
{
    Gathered gathered = Heading(command, target);
    // A plain ping always sends one, whatever count was passed; a multi-ping without a count runs
    // until abort.
    if (command == Command::Ping) count = 1;
    const tracing::PingParameters ping = tracing::PingParametersOf(settings.protocol);
    for (int sent = 0; !count || sent < *count; ++sent) {
        // The pause comes only between pings, never before the first one.
        if (sent > 0) PauseOrAbort(network, abort);
        if (abort) break;
        const tracing::PingResult result = tracing::PingOnce(network, ping.ttl, ping.waitMs, abort);
        // A ping cut short by abort that got neither an answer nor a failure is left out rather
        // than listed as no response.
        if (abort && !result.answered && result.failure.isEmpty()) break;
        if (!result.failure.isEmpty()) gathered.failure = result.failure;
        AddPingRow(gathered, target, settings, OutcomeOf(result, settings));
    }
    // The Done row is added even when the pings were aborted.
    if (command == Command::MultiPing) gathered.table.rows.push_back(MessageRow(QStringLiteral("Done"), settings));
    return gathered;
}

Gathered NetworkFailed(Command command, const Target& target, const RunSettings& settings, const QString& failure)
{
    Gathered gathered = Heading(command, target);
    gathered.failure = failure;
    // A trace gets only the ERROR! row. A ping gets one failed row, which also counts in the
    // statistics.
    if (command == Command::Trace) {
        gathered.table.rows.push_back(MessageRow(QStringLiteral("ERROR!"), settings));
        return gathered;
    }
    AddPingRow(gathered, target, settings, {kProbeFailedText, PingStatus::ProbeFailed, 0});
    if (command == Command::MultiPing) gathered.table.rows.push_back(MessageRow(QStringLiteral("Done"), settings));
    return gathered;
}

}  // namespace cli
