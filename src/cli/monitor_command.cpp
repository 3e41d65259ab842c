/*
 * Runs the command line's route monitor over a probe network that is already open, and turns its
 * record into text, CSV or JSON. MonitorRoute builds the monitor's options from the request and
 * notes when the interval has to be raised. It then hands RunMonitor a sink that writes each
 * finished round, found name, AS number and closing failure straight into the Monitored it
 * returns. MonitorOutput picks the printer by format, with the text report as the fallback.
 */
#include "cli/monitor_command.h"

namespace cli {

namespace {

// Keeps what the run reports; calls come one at a time from the run's thread
// or a lookup's.
class RecordSink final : public monitor::MonitorSink {
public:
    explicit RecordSink(Monitored& monitored) : monitored_(monitored) {}

    void RoundFinished(const monitor::Round& round) override { monitored_.record.AddRound(round); }
    void NameFound(const QString& address, const QString& name) override { monitored_.record.SetName(address, name); }
    void AsnFound(const QString& address, uint32_t asn) override { monitored_.record.SetAsn(address, asn); }
    void MonitorEnded(const QString& failure) override { monitored_.failure = failure; }

private:
    Monitored& monitored_;
};

}  // namespace

Monitored MonitorRoute(tracing::ProbeNetwork& network, const Target& target, const Request& request,
                       HostCache* hostNames, const std::atomic<bool>& abort)
{
    monitor::MonitorOptions options;
    options.protocol = request.protocol;
    options.target = target.address;
    options.intervalSeconds = request.intervalSeconds;
    options.rounds = request.count;
    options.hostNames = hostNames;
    options.lookUpAsns = request.asn;

    // The record starts with the target's address and name, so it is there to print even if the
    // run adds no round.
    Monitored monitored{monitor::RouteRecord(target.address, target.hostName), {}, {}};
    // Only the note is set here; options.intervalSeconds keeps the interval that was asked for.
    const double fitted = monitor::FittedIntervalSeconds(network, options);
    if (fitted > options.intervalSeconds)
        monitored.note = QStringLiteral("The interval is raised to %1 s, as the probe helper sends at most its "
                                        "budget of echoes a second.")
                             .arg(fitted, 0, 'f', 2);
    // The sink holds a reference to monitored, so both must outlive RunMonitor; here both are
    // locals of this call.
    RecordSink sink(monitored);
    monitor::RunMonitor(network, options, sink, abort);
    return monitored;
}

QByteArray MonitorOutput(const monitor::RouteRecord& record, Format format)
{
    switch (format) {
    case Format::Csv: return monitor::MonitorCsv(record);
    case Format::Json: return monitor::MonitorJson(record);
    case Format::Text: break;
    }
    return monitor::MonitorReport(record);
}

}  // namespace cli
