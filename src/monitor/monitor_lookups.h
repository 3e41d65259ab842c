#pragma once
// Names and AS numbers for a monitor's addresses: a sink that passes each
// round on at once and looks up every new address beside the run, so lookups
// never delay probes. Each address is asked once per run.

#include "monitor/route_monitor.h"

#include <QString>
#include <atomic>
#include <memory>

namespace monitor {

class MonitorLookups final : public MonitorSink {
public:
    // `next` takes every call one at a time, on the run's thread or a lookup's.
    // The host cache (options.hostNames, when given) answers first and learns
    // the names found; it is touched only on the run's thread.
    MonitorLookups(MonitorSink& next, const MonitorOptions& options, const std::atomic<bool>& abort);
    ~MonitorLookups() override;

    void RoundFinished(const Round& round) override;
    // Passed on once every lookup is in, or at once after an abort; later answers are dropped.
    void MonitorEnded(const QString& failure) override;

private:
    struct Shared;
    void LookUp(const QString& address);

    std::shared_ptr<Shared> shared_;  // with the lookups still out
    const MonitorOptions& options_;
    const std::atomic<bool>& abort_;
};

}  // namespace monitor
