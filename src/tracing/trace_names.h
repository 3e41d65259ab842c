#pragma once
// Host names for a trace's rows: a sink that passes each settled hop on at
// once and looks up its host's name beside the trace, several at once, so
// names never delay probes and a slow name server costs about one lookup's
// wait per trace. Leave it out for a trace without names (-n).

#include "tracing/trace_engine.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class HostCache;
class QThreadPool;

namespace tracing {

// A blocking reverse lookup, run on a worker thread: the address's host name,
// "*" when it has none, empty when it could not be asked.
using ReverseLookup = std::function<QString(const QString& address)>;
QString SystemReverseLookup(const QString& address);

// Only an address is looked up: a lookup would stop to complain about anything else.
bool IsAddressText(const QString& text);
// The threads lookups run on beside probes, several at once.
QThreadPool& LookupPool();

class TraceNames final : public TraceSink {
public:
    // `next` takes every call one at a time, on the trace's thread or a lookup's.
    // The host cache answers first and learns the names found; it is touched only
    // inside HopSettled and TraceEnded, on the trace's thread. `abort` stops the
    // wait for names.
    TraceNames(TraceSink& next, HostCache& hostCache, const std::atomic<bool>& abort,
               ReverseLookup lookup = SystemReverseLookup);
    ~TraceNames() override;

    // Passes the hop on, then its name: from the cache at once, else when its lookup is in.
    void HopSettled(const HopResult& hop) override;
    // Passed on once every lookup is in or has failed, or at once after an abort.
    // Names still out after that are dropped.
    void TraceEnded(const QString& closingMessage, const QString& failure) override;

private:
    struct Lookups;
    std::shared_ptr<Lookups> lookups_;  // shared with the lookups still out
    HostCache& hostCache_;
    const std::atomic<bool>& abort_;
    ReverseLookup lookup_;
};

}  // namespace tracing
