#include "monitor/route_monitor.h"

namespace monitor {

std::optional<uint32_t> DnsAsnLookup(const QString&) { return std::nullopt; }

double FittedIntervalSeconds(const tracing::ProbeNetwork&, const MonitorOptions& options)
{
    return options.intervalSeconds;
}

void RunMonitor(tracing::ProbeNetwork&, const MonitorOptions&, MonitorSink& sink, const std::atomic<bool>&)
{
    sink.MonitorEnded({});
}

RouteRecord::RouteRecord(QString target, QString targetHost) : target_(std::move(target)), targetHost_(std::move(targetHost)) {}
void RouteRecord::AddRound(const Round&) {}
void RouteRecord::SetName(const QString&, const QString&) {}
void RouteRecord::SetAsn(const QString&, uint32_t) {}
int RouteRecord::hopCount() const { return int(hops_.size()); }
std::vector<HopStatistics> RouteRecord::Hops() const { return {}; }
HopStatistics RouteRecord::Hop(int hop) const { return {hop, {}, {}, {}, 0, 0, 0, {}, false}; }
std::vector<PingSample> RouteRecord::Recent(int, int) const { return {}; }
std::vector<PingSample> RouteRecord::History(int) const { return {}; }
QByteArray MonitorCsv(const RouteRecord&) { return {}; }
QByteArray MonitorJson(const RouteRecord&) { return {}; }
QByteArray MonitorReport(const RouteRecord&) { return {}; }

}  // namespace monitor
