#pragma once
// The commands' runs over one probe network: the trace, one ping and a
// multi-ping, gathered as the window's list would show them.

#include "cli/options.h"
#include "results/ping_statistics.h"
#include "results/report.h"
#include "tracing/probe_network.h"

#include <QString>
#include <atomic>
#include <optional>

class HostCache;

namespace cli {

struct Target {
    QString address;   // what is probed: dotted, or canonical IPv6
    QString hostName;  // empty when it has none, or names were not asked for
};

struct RunSettings {
    tracing::Protocol protocol = tracing::Protocol::Udp;
    HostCache* hostNames = nullptr;  // null: no reverse lookups
};

// What a run gathered: the list (title, header, target, rows), the pings'
// statistics, whether the target answered, and the last reason a probe could
// not be made (empty when every probe went out).
struct Gathered {
    ResultsTable table;
    PingStatistics statistics;
    bool targetAnswered = false;
    QString failure;
};

// The trace's rows and closing message ("Done", "Host Unreachable!",
// "Aborted!"), as the window lists them. `abort` ends it as ESC does.
Gathered TraceRoute(tracing::ProbeNetwork& network, const Target& target, const RunSettings& settings,
                    const std::atomic<bool>& abort);

// Command::Ping: one ping, no closing row. Command::MultiPing: pings about a
// second apart (the window's pause after each), `count` of them or until
// `abort`, then "Done" as the window's list closes. Each ping is a row of time
// of day, address, host and time. A ping cut short by `abort` is no row: it
// was not lost.
Gathered Pings(tracing::ProbeNetwork& network, const Target& target, const RunSettings& settings, Command command,
               std::optional<int> count, const std::atomic<bool>& abort);

// The list of a command whose probe network could not be opened: the trace's
// "ERROR!" row, or one failed ping (then "Done" after a multi-ping's).
Gathered NetworkFailed(Command command, const Target& target, const RunSettings& settings, const QString& failure);

}  // namespace cli
