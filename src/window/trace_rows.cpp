/*
 * Turns trace results into rows of the window's list. HopSettled adds one row per hop with its
 * round trip and colour, NameFound later fills in that row's host name, and TraceEnded adds a
 * closing message row. A probe failure is remembered in failure_. QueuedTraceSink posts each call
 * as a queued call on a receiver object, so these methods run on the receiver's thread in the
 * order the calls were made.
 */
#include "window/trace_rows.h"

#include "platform/gui/list_view.h"
#include "window/results_list.h"

#include <algorithm>
#include <climits>
#include <cmath>

int32_t WholeMilliseconds(double roundTripMs)
{
    // Clamping before the cast keeps it in range: negative values become 0, values beyond
    // INT32_MAX are capped, and 12.9 ms floors to 12.
    return int32_t(std::floor(std::clamp(roundTripMs, 0.0, double(INT32_MAX))));
}

void TraceRows::HopSettled(const tracing::HopResult& hop)
{
    const QString number = QString::number(hop.hop);
    if (!hop.answered) {
        // Only a hop whose probe failed records a failure; a plain no-answer leaves failure_ as it
        // was.
        if (!hop.failure.isEmpty()) failure_ = hop.failure;
        AddTimedRowAwaitingHost(list_.lvTrace, number, QStringLiteral("*"),
                                hop.failure.isEmpty() ? kNoResponseText : kProbeFailedText, RowColor(kLostProbeTime));
    } else if (protocol_ != tracing::Protocol::Icmp) {
        // For protocols other than ICMP the fractional round trip is kept and shown; ICMP shows
        // whole milliseconds.
        const auto meanMs = float(hop.roundTripMs);
        AddTimedRowAwaitingHost(list_.lvTrace, number, hop.address, MillisecondsText(meanMs),
                                RowColor(meanMs));
    } else {
        const int32_t milliseconds = WholeMilliseconds(hop.roundTripMs);
        AddTimedRowAwaitingHost(list_.lvTrace, number, hop.address, WholeMillisecondsText(milliseconds), RowColor(milliseconds));
    }
}

void TraceRows::NameFound(int hop, const QString& name)
{
    // The list was emptied for the trace, and hops come in order from 1: hop n is row n.
    const ListItem* row = list_.lvTrace.topLevelItem(hop - 1);
    // The number check keeps a name from being put on a row that belongs to another hop or to a
    // message.
    if (row && row->text(0) == QString::number(hop)) SetRowHost(list_.lvTrace, hop, name);
}

void TraceRows::TraceEnded(const QString& closingMessage, const QString& failure)
{
    // An empty failure keeps one already recorded by a hop.
    if (!failure.isEmpty()) failure_ = failure;
    AddMessageRow(list_, closingMessage);
}

void QueuedTraceSink::HopSettled(const tracing::HopResult& hop)
{
    QMetaObject::invokeMethod(&receiver_, [this, hop] { next_.HopSettled(hop); }, Qt::QueuedConnection);
}

void QueuedTraceSink::NameFound(int hop, const QString& name)
{
    QMetaObject::invokeMethod(&receiver_, [this, hop, name] { next_.NameFound(hop, name); }, Qt::QueuedConnection);
}

void QueuedTraceSink::TraceEnded(const QString& closingMessage, const QString& failure)
{
    QMetaObject::invokeMethod(
        &receiver_, [this, closingMessage, failure] { next_.TraceEnded(closingMessage, failure); },
        Qt::QueuedConnection);
}
