#pragma once
// A trace's rows in the results list: the engine's settled hops, their names
// as they arrive and the closing message, written on the GUI thread; and the
// sink that carries them there from the trace's thread.

#include "results/row_texts.h"
#include "tracing/trace_engine.h"

#include <QObject>
#include <QString>

struct ResultsList;

// The time a lost or unmade probe stands at: in the slowest colour band.
constexpr float kLostProbeTime = 9999.0f;

// An echo's round trip in whole milliseconds, as the window shows it.
int32_t WholeMilliseconds(double roundTripMs);

// Writes into a list emptied for the trace; call it on the GUI thread.
class TraceRows final : public tracing::TraceSink {
public:
    TraceRows(ResultsList& list, tracing::Protocol protocol) : list_(list), protocol_(protocol) {}

    // An answered hop: its address and time in the protocol's form, the Host
    // cell empty until its name arrives. A silent hop: "*", "(no response)",
    // or "(probe failed)" when none of its probes could be sent.
    void HopSettled(const tracing::HopResult& hop) override;
    void NameFound(int hop, const QString& name) override;
    void TraceEnded(const QString& closingMessage, const QString& failure) override;

    // Why probes failed or could not be made, for the status bar; empty when all went out.
    const QString& failure() const { return failure_; }

private:
    ResultsList& list_;
    tracing::Protocol protocol_;
    QString failure_;
};

// Passes every call on to `onGuiThread` through a queued call on `receiver`,
// in the order the calls come, whatever thread makes them.
class QueuedTraceSink final : public tracing::TraceSink {
public:
    QueuedTraceSink(QObject& receiver, tracing::TraceSink& onGuiThread) : receiver_(receiver), next_(onGuiThread) {}

    void HopSettled(const tracing::HopResult& hop) override;
    void NameFound(int hop, const QString& name) override;
    void TraceEnded(const QString& closingMessage, const QString& failure) override;

private:
    QObject& receiver_;
    tracing::TraceSink& next_;
};
