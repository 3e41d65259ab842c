#pragma once
// The command line's route monitor: rounds over one probe network until the
// count or Ctrl+C, gathered in a record and printed as Save writes it.

#include "cli/options.h"
#include "cli/runs.h"
#include "monitor/route_monitor.h"

#include <QByteArray>
#include <QString>
#include <atomic>

namespace cli {

struct Monitored {
    monitor::RouteRecord record;
    QString note;     // for standard error: the interval was raised to fit, or empty
    QString failure;  // why the run could not go on, or empty
};

Monitored MonitorRoute(tracing::ProbeNetwork& network, const Target& target, const Request& request,
                       HostCache* hostNames, const std::atomic<bool>& abort);

QByteArray MonitorOutput(const monitor::RouteRecord& record, Format format);

}  // namespace cli
