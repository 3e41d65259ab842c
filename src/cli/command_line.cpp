#include "cli/command_line.h"

#include "cli/monitor_command.h"
#include "cli/options.h"
#include "cli/runs.h"
#include "platform/net/ipv6_text.h"
#include "platform/runtime.h"
#include "resolution/host_cache.h"
#include "resolution/modIP_DomainsAPI.h"
#include "results/export.h"
#include "tracing/socket_network.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <optional>

namespace cli {

namespace {

constexpr int kNotAnswered = 1;
constexpr int kUsageOrNoAddress = 2;

// The name of a typed address, or empty when it has none (it is probed all the same).
QString NameOfAddress(HostCache* hostNames, const QString& address)
{
    if (!hostNames) return {};
    const QString name = LookupCachedHostName(*hostNames, address, false);
    return name == kUnresolvedMarker ? QString() : name;
}

// An IPv4-mapped IPv6 address is an IPv4 target: probed as IPv4, answered from it.
QString ProbedAddress(const platform::Ipv6Address& address)
{
    const QString text = QString::fromStdString(platform::FormatIpv6(address));
    const bool mapped = address.scopeId == 0 && text.startsWith(QLatin1String("::ffff:")) &&
                        text.contains(QLatin1Char('.'));
    return mapped ? text.mid(7) : text;
}

// The target as the window resolves it: a typed address as it is (IPv6 in its
// canonical form), a name to its first IPv4 address, else its first IPv6 one.
std::optional<Target> ResolveCommandTarget(const QString& typed, HostCache* hostNames, QString& reason)
{
    if (IsDottedQuad(typed)) {
        in_addr checked{};
        if (inet_pton(AF_INET, platform::ToAnsi(typed).constData(), &checked) != 1) {
            reason = QStringLiteral("\"%1\" is not an IPv4 address.").arg(typed);
            return std::nullopt;
        }
        return Target{typed, NameOfAddress(hostNames, typed)};
    }
    if (const auto ipv6 = platform::ParseIpv6Text(platform::ToAnsi(typed).toStdString())) {
        const QString address = ProbedAddress(*ipv6);
        return Target{address, NameOfAddress(hostNames, address)};
    }
    const QString address = HostToAddressText(typed, false);
    if (address == kNoAddressText) {
        reason = QStringLiteral("%1 does not resolve to an address.").arg(typed);
        return std::nullopt;
    }
    const auto ipv6 = platform::ParseIpv6Text(platform::ToAnsi(address).toStdString());
    return Target{ipv6 ? ProbedAddress(*ipv6) : address, typed};
}

Gathered Run(const Request& request, const Target& target, const RunSettings& settings,
             const NetworkOpener& openNetwork, const std::atomic<bool>& abort)
{
    QString failure;
    const std::unique_ptr<tracing::ProbeNetwork> network =
        openNetwork(request.protocol, target.address, failure, request.tcpPort);
    if (!network) return NetworkFailed(request.command, target, settings, failure);
    if (request.command == Command::Trace) return TraceRoute(*network, target, settings, abort);
    return Pings(*network, target, settings, request.command, request.count, abort);
}

QByteArray Formatted(const Gathered& gathered, const Request& request)
{
    switch (request.format) {
    case Format::Csv: return BuildCsv(gathered.table);
    case Format::Json:
        return BuildJson(gathered.table, request.command == Command::Trace ? nullptr : &gathered.statistics);
    case Format::Text: break;
    }
    return platform::ToAnsi(BuildResultsReport(gathered.table));
}

// The monitor prints its record, empty when no probe network could be opened.
Finished RunMonitorRequest(const Request& request, const Target& target, HostCache* hostNames,
                           const NetworkOpener& openNetwork, const std::atomic<bool>& abort)
{
    QString failure;
    const std::unique_ptr<tracing::ProbeNetwork> network =
        openNetwork(request.protocol, target.address, failure, request.tcpPort);
    if (!network)
        return {kNotAnswered, MonitorOutput(monitor::RouteRecord(target.address, target.hostName), request.format),
                failure};
    const Monitored monitored = MonitorRoute(*network, target, request, hostNames, abort);
    QStringList errors{monitored.note, monitored.failure};
    errors.removeAll(QString());
    return {monitored.record.targetAnswered() ? 0 : kNotAnswered, MonitorOutput(monitored.record, request.format),
            errors.join(QStringLiteral("; "))};
}

Finished RunRequest(const Request& request, const Environment& environment, const std::atomic<bool>& abort)
{
    HostCache hostCache;
    if (!request.numeric) LoadHostCache(hostCache, environment.hostCacheFile);
    const RunSettings settings{request.protocol, request.numeric ? nullptr : &hostCache};
    QString reason;
    const std::optional<Target> target = ResolveCommandTarget(request.host, settings.hostNames, reason);
    Finished finished;
    if (target && request.command == Command::Monitor) {
        finished = RunMonitorRequest(request, *target, settings.hostNames, environment.openNetwork, abort);
    } else if (target) {
        const Gathered gathered = Run(request, *target, settings, environment.openNetwork, abort);
        finished = {gathered.targetAnswered ? 0 : kNotAnswered, Formatted(gathered, request), gathered.failure};
    } else {
        finished = {kUsageOrNoAddress, {}, reason};
    }
    if (!request.numeric) SaveHostCache(hostCache, environment.hostCacheFile);
    return finished;
}

std::atomic<bool> interrupted = false;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Only the flag: the run sees it within a wait slice. The handler is reset
// by the first Ctrl+C, so a second one ends the program at once.
void OnInterrupt(int)
{
    interrupted = true;
}

void StopOnCtrlC()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

Finished RunCommandLine(const QStringList& arguments, const Environment& environment, const std::atomic<bool>& abort)
{
    const Parsed parsed = ParseArguments(arguments);
    if (const auto* print = std::get_if<PrintAndExit>(&parsed)) return {0, print->text.toLocal8Bit(), {}};
    if (const auto* usage = std::get_if<UsageError>(&parsed))
        return {kUsageOrNoAddress, {}, usage->reason + QStringLiteral(" (hopscan --help lists the options)")};
    return RunRequest(std::get<Request>(parsed), environment, abort);
}

int CommandLineMain(int argc, char* argv[], tracing::EarlyTrace* early)
{
    // No QCoreApplication: a command needs no event loop, and its start-up
    // (the C library's locale above all) would cost a quick trace a millisecond
    // or more. The name it would take from argv[0] places the host cache.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCoreApplication::setApplicationName(QFileInfo(arguments.value(0)).fileName());
    StopOnCtrlC();
    const NetworkOpener open = [early](tracing::Protocol protocol, const QString& address, QString& failure,
                                       int tcpPort) {
        if (early)
            if (std::unique_ptr<tracing::ProbeNetwork> network = early->Take(protocol, address.toStdString()))
                return network;
        return tracing::OpenProbeNetwork(protocol, address, failure, tcpPort);
    };
    const Finished finished = RunCommandLine(arguments, {open, HostCacheFilePath()}, interrupted);
    std::fwrite(finished.output.constData(), 1, size_t(finished.output.size()), stdout);
    std::fflush(stdout);
    if (!finished.errorLine.isEmpty())
        std::fprintf(stderr, "hopscan: %s\n", finished.errorLine.simplified().toLocal8Bit().constData());
    return finished.exitCode;
}

}  // namespace cli
