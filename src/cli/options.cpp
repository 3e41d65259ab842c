/*
 * Defines the command line's options once and uses them twice. ParseArguments feeds them to a
 * QCommandLineParser and turns the result into a Request, a text to print, or a usage error.
 * WantsCommandLine scans the raw argv for any of their names before any Qt application exists,
 * which decides whether the program runs without a window. RequestOf checks the options against
 * the chosen command in a fixed order and returns the first usage error it meets. Errors from an
 * option given twice are gathered along the way and reported only after every other check has
 * passed.
 */
#include "cli/options.h"

#include "monitor/route_monitor.h"

#include <QCommandLineParser>

namespace cli {

namespace {

// An hour: longer is surely a slip.
constexpr double kMaxIntervalSeconds = 3600;

const QString kTrace = QStringLiteral("trace");
const QString kPing = QStringLiteral("ping");
const QString kMultiPing = QStringLiteral("mping");
const QString kMonitor = QStringLiteral("monitor");
const QString kCount = QStringLiteral("count");
const QString kInterval = QStringLiteral("interval");
const QString kAsn = QStringLiteral("asn");
const QString kProtocol = QStringLiteral("protocol");
const QString kNumeric = QStringLiteral("numeric");
const QString kFormat = QStringLiteral("format");

// A fresh list is built on each call. The kX strings are shared with RequestOf, so renaming one
// changes both the parser and the checks. --protocol and --format carry default values, which
// parser.values returns when the option is absent.
QList<QCommandLineOption> Options()
{
    return {
        {kTrace, QStringLiteral("Trace the route to HOST, hop by hop."), QStringLiteral("HOST")},
        {kPing, QStringLiteral("Measure one round trip to HOST."), QStringLiteral("HOST")},
        {kMultiPing, QStringLiteral("Ping HOST about once a second, until --count pings or Ctrl+C."),
         QStringLiteral("HOST")},
        {kMonitor,
         QStringLiteral("Watch every hop of the route to HOST: a round of probes to all hops each interval, until "
                        "--count rounds or Ctrl+C, then print each hop's loss and round trips."),
         QStringLiteral("HOST")},
        {kCount, QStringLiteral("With --mping: send N pings; with --monitor: run N rounds; then stop."),
         QStringLiteral("N")},
        {kInterval,
         QStringLiteral("With --monitor: seconds from one round to the next (default 1, at least 0.1). Linux routers "
                        "answer one source only about once a second by default (net.ipv4.icmp_ratelimit), so a "
                        "shorter interval makes many hops look \"answers limited\"."),
         QStringLiteral("SECONDS")},
        {kAsn,
         QStringLiteral("With --monitor: look up each hop's AS number in origin.asn.cymru.com (sends the hops' "
                        "addresses to that public DNS service).")},
        {kProtocol, QStringLiteral("Probe with udp datagrams (the default) or icmp echoes."),
         QStringLiteral("udp|icmp"), QStringLiteral("udp")},
        {{QStringLiteral("n"), kNumeric}, QStringLiteral("No reverse lookups: the Host column stays empty.")},
        {kFormat, QStringLiteral("Print the saved report (text, the default), CSV or JSON."),
         QStringLiteral("text|csv|json"), QStringLiteral("text")},
    };
}

// The one value of an option that takes one; an error when given twice.
std::optional<QString> SingleValue(const QCommandLineParser& parser, const QString& name, QString& error)
{
    // When the option is given twice, error is set but the last value is still returned, so
    // parsing goes on; "--count 3 --count 5" yields 5, and the message comes out only at the final
    // error check.
    const QStringList values = parser.values(name);
    if (values.size() > 1) error = QStringLiteral("--%1 is given more than once.").arg(name);
    if (values.isEmpty()) return std::nullopt;
    return values.last();
}

// option refers to one of the namespace-level kX strings, so the reference outlives the loop
// below.
struct CommandChoice {
    const QString& option;
    Command command;
};

Parsed RequestOf(const QCommandLineParser& parser)
{
    QString error;
    Request request;
    int commands = 0;
    // Every command option is looked at, not just the first one found, so "--trace a --ping b"
    // counts 2 and gets the usage error. A command given twice counts once but sets error.
    for (const CommandChoice& choice : {CommandChoice{kTrace, Command::Trace}, CommandChoice{kPing, Command::Ping},
                                        CommandChoice{kMultiPing, Command::MultiPing},
                                        CommandChoice{kMonitor, Command::Monitor}}) {
        if (const std::optional<QString> host = SingleValue(parser, choice.option, error)) {
            ++commands;
            request.command = choice.command;
            // Trimmed, so a host of only spaces ends in the empty-host error below.
            request.host = host->trimmed();
        }
    }
    if (commands != 1)
        return UsageError{QStringLiteral("Give one of --trace, --ping, --mping or --monitor, with a host.")};
    if (request.host.isEmpty()) return UsageError{QStringLiteral("The host is empty.")};

    // Lower-cased, so "ICMP" is accepted; the rejection message shows the lower-cased text.
    const QString protocol = SingleValue(parser, kProtocol, error).value_or(QStringLiteral("udp")).toLower();
    if (protocol != QLatin1String("udp") && protocol != QLatin1String("icmp"))
        return UsageError{QStringLiteral("--protocol is udp or icmp, not \"%1\".").arg(protocol)};
    request.protocol = protocol == QLatin1String("udp") ? tracing::Protocol::Udp : tracing::Protocol::Icmp;

    const QString format = SingleValue(parser, kFormat, error).value_or(QStringLiteral("text")).toLower();
    if (format == QLatin1String("text")) request.format = Format::Text;
    else if (format == QLatin1String("csv")) request.format = Format::Csv;
    else if (format == QLatin1String("json")) request.format = Format::Json;
    else return UsageError{QStringLiteral("--format is text, csv or json, not \"%1\".").arg(format)};

    // Checked only after the command is known, so "--ping x --count 3" is rejected.
    if (const std::optional<QString> count = SingleValue(parser, kCount, error)) {
        if (request.command != Command::MultiPing && request.command != Command::Monitor)
            return UsageError{QStringLiteral("--count goes with --mping or --monitor.")};
        bool number = false;
        const int pings = count->toInt(&number);
        // toInt fails on "2.5" or "10x"; 0 and negative numbers are refused as well.
        if (!number || pings < 1) return UsageError{QStringLiteral("--count takes a whole number from 1.")};
        request.count = pings;
    }
    if (const std::optional<QString> interval = SingleValue(parser, kInterval, error)) {
        if (request.command != Command::Monitor) return UsageError{QStringLiteral("--interval goes with --monitor.")};
        bool number = false;
        const double seconds = interval->toDouble(&number);
        // Written as !(seconds >= minimum) so that NaN, for which every comparison is false, is
        // refused too.
        if (!number || !(seconds >= monitor::kMinIntervalSeconds) || seconds > kMaxIntervalSeconds)
            return UsageError{QStringLiteral("--interval takes seconds from 0.1 to %1.").arg(kMaxIntervalSeconds)};
        request.intervalSeconds = seconds;
    }
    request.asn = parser.isSet(kAsn);
    if (request.asn && request.command != Command::Monitor)
        return UsageError{QStringLiteral("--asn goes with --monitor.")};
    request.numeric = parser.isSet(kNumeric);
    // Errors for options given more than once come out here, after all other checks have passed.
    if (!error.isEmpty()) return UsageError{error};
    // Any bare word is refused, such as a second host in "--trace a b".
    if (!parser.positionalArguments().isEmpty())
        return UsageError{QStringLiteral("Unexpected argument \"%1\".").arg(parser.positionalArguments().first())};
    return request;
}

}  // namespace

Parsed ParseArguments(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Trace the route to a host, ping it or watch its route, without a window. Exit status: 0 when the target "
                       "answered, 1 when it did not, 2 for a usage error or a host that does not resolve."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions(Options());
    // parse fails on an unknown option or on an option that lacks its value.
    if (!parser.parse(arguments)) return UsageError{parser.errorText()};
    if (parser.isSet(help)) return PrintAndExit{parser.helpText()};
    // HOPSCAN_VERSION has to be a string literal, because it is joined to the literals beside it
    // at compile time.
    if (parser.isSet(version)) return PrintAndExit{QStringLiteral("hopscan " HOPSCAN_VERSION "\n")};
    return RequestOf(parser);
}

// Only option names are compared; values are not parsed. The help and version names are listed by
// hand because Options does not hold them.
bool WantsCommandLine(int argc, const char* const* argv)
{
    QStringList names{QStringLiteral("h"), QStringLiteral("?"), QStringLiteral("help"), QStringLiteral("help-all"), QStringLiteral("v"),
                      QStringLiteral("version")};
    for (const QCommandLineOption& option : Options()) names += option.names();
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // Words without a leading dash, such as a host, are skipped.
        if (!argument.startsWith(QLatin1Char('-'))) continue;
        const qsizetype dashes = argument.startsWith(QLatin1String("--")) ? 2 : 1;
        // "--count=5" gives "count" and "-n" gives "n". A single-dash long name such as "-trace"
        // also matches, while bundled short options such as "-nv" give "nv" and do not.
        const QString name = argument.section(QLatin1Char('='), 0, 0).mid(dashes);
        if (names.contains(name)) return true;
    }
    return false;
}

}  // namespace cli
