// The command line over a simulated route: its output in the three formats,
// its exit codes, Ctrl+C, and its text output against the window's report.
#include "cli/command_line.h"
#include "cli/options.h"
#include "tracing/early_trace.h"
#include "platform/gui/list_view.h"
#include "platform/runtime.h"
#include "resolution/host_cache.h"
#include "window/saved_results.h"
#include "window/results_list.h"
#include "program_run.h"
#include "simulated_network.h"
#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using tracing::Protocol;

// Builds an answering router: the address is read as Latin-1, which suits the ASCII dotted and
// IPv6 literals used here. The delay is the round trip the reports show. For example, 10.5 prints
// as "10.50ms" over UDP but as "10.00ms" over ICMP, which keeps whole milliseconds.
SimulatedHop Hop(const char* address, double delayMs)
{
    SimulatedHop hop;
    hop.address = QString::fromLatin1(address);
    hop.delayMs = delayMs;
    return hop;
}

// Starts from an answering hop so every other field has Hop's defaults, then marks it silent. Such
// a hop reaches the reports as "*" with "(no response)" and no host or time.
SimulatedHop SilentHop(const char* address)
{
    SimulatedHop hop = Hop(address, 1);
    hop.silent = true;
    return hop;
}

// A route of three routers (the second silent, the third without a name)
// to target.example, with names in a scripted name service.
SimulatedRoute ExampleRoute()
{
    return {{Hop("192.0.2.1", 10.5), SilentHop("198.51.100.2"), Hop("198.51.100.3", 20.25)},
            Hop("192.0.2.10", 30.75)};
}

// Lends a network the test keeps to the run, which ends its network's life.
class LentNetwork final : public tracing::ProbeNetwork {
public:
    // Only the reference is kept. The fixture's unique_ptr owns the simulated network, so when the
    // run destroys this wrapper the test can still read the network's sent probes and clock. Each
    // override forwards unchanged.
    explicit LentNetwork(tracing::ProbeNetwork& network) : network_(network) {}
    tracing::Sent Send(int ttl) override { return network_.Send(ttl); }
    std::vector<tracing::Answer> Wait(int timeoutMs) override { return network_.Wait(timeoutMs); }
    void Forget(int probe) override { network_.Forget(probe); }
    double NowMs() const override { return network_.NowMs(); }

private:
    tracing::ProbeNetwork& network_;
};

// Runs the command line with the simulated route in place of the sockets,
// remembering what it was asked to open.
class CommandLine : public ::testing::Test {
protected:
    // Filled by the fixture's constructor. Tests add IPv6 names to it before they run.
    ScriptedNameService names;
    MessageBoxRecorder boxes;
    QTemporaryDir dir;
    SimulatedRoute route = ExampleRoute();
    // Handed to every run. Open can schedule the simulated clock to set it, which is how Ctrl+C is
    // imitated.
    std::atomic<bool> abort = false;
    double abortAfterMs = -1;  // from the start of the run; negative: never
    QString openFailure;       // non-empty: the network cannot be opened
    QString openedFor;         // the target address the network was opened for
    // Stays empty until a run calls the opener. Usage-error tests rely on this to prove nothing
    // was probed.
    std::optional<Protocol> openedProtocol;
    int openedPort = 0;
    std::unique_ptr<SimulatedNetwork> network;  // of the last run that opened one

    CommandLine()
    {
        names.add("gw.example", "192.0.2.1");
        names.add("target.example", "192.0.2.10");
    }

    // Arguments are taken by value so the prepend never touches the caller's list. The cache path
    // lies in the fixture's temporary directory, so successive runs in one test share one cache
    // file. The cache-reuse test depends on that.
    cli::Finished Run(QStringList arguments)
    {
        const cli::Environment environment{
            [this](Protocol protocol, const QString& target, QString& failure, int tcpPort) {
                // The TCP port is recorded before Open is called, so it is kept even when opening
                // fails.
                openedPort = tcpPort;
                return Open(protocol, target, failure);
            },
            dir.filePath(QStringLiteral("cache.dat"))};
        // The program name goes first, matching a full argument list whose first entry is the
        // program.
        arguments.prepend(QStringLiteral("hopscan"));
        return cli::RunCommandLine(arguments, environment, abort);
    }

private:
    // The target and protocol are recorded before the failure check, so a failed open is still
    // seen as an attempt. On failure the reason goes back through failure and the result is null.
    std::unique_ptr<tracing::ProbeNetwork> Open(Protocol protocol, const QString& target, QString& failure)
    {
        openedFor = target;
        openedProtocol = protocol;
        if (!openFailure.isEmpty()) {
            failure = openFailure;
            return nullptr;
        }
        // Each successful open replaces the previous network. Later assertions therefore see only
        // the last run's probes and clock.
        network = std::make_unique<SimulatedNetwork>(route);
        // The abort time counts from the network's own clock at opening. With abortAfterMs at
        // 2500, the flag is set 2500 simulated ms after that point. This line is skipped while
        // openFailure is set, because that branch returns first.
        if (abortAfterMs >= 0) network->SetFlagAt(network->NowMs() + abortAfterMs, abort);
        return std::make_unique<LentNetwork>(*network);
    }
};

// The window's saved report of a list filled through the window's row
// routines (host names looked up as its list does), in the report's bytes.
QByteArray WindowReport(const QString& title, const QString& firstHeader, const QString& targetHost,
                        const QString& targetAddress, const std::vector<QStringList>& rows)
{
    // Uses the same four headers the command line's report uses. The first header is "Hop" for
    // traces and "Time" for multi-pings.
    ListView lvTrace;
    lvTrace.setHeaderLabels({firstHeader, "IP", "Host", "Time"});
    HostCache hostCache;
    ResultsList list{lvTrace, hostCache};
    // The cell count picks the routine. One cell is a closing message such as "Done". Three cells
    // are a timed row colored as RowColor(0.0f). Four cells, a ping row with its host, go in
    // unchanged.
    for (const QStringList& row : rows) {
        if (row.size() == 1)
            AddMessageRow(list, row[0]);
        else if (row.size() == 3)
            AddTimedRow(list, row[0], row[1], row[2], RowColor(0.0f));
        else
            lvTrace.AddRow(row);  // a ping row with its host as the run found it
    }
    // ToAnsi turns the report text into the bytes the command line writes. The comparison is then
    // byte for byte, line endings included.
    return platform::ToAnsi(BuildResultsReport(ReportSource{title, lvTrace, targetHost, targetAddress}));
}

struct SameReportCase {
    const char* name;
    QStringList arguments;
    SimulatedRoute route;
    QString targetHost;
    QString targetAddress;
    std::vector<QStringList> windowRows;  // first, address, time; or the closing message alone
};

// The target gets no name, so its report shows an empty host. The first router is only named when
// a test adds v6gw.example.
SimulatedRoute Ipv6Route()
{
    return {{Hop("2001:db8::1", 2.5), SilentHop("2001:db8::2")}, Hop("2001:db8:ffff::10", 7.2)};
}

SimulatedRoute UdpRouteWithALostProbe()
{
    SimulatedRoute route = ExampleRoute();
    // The mean for hop 1 is (10.5 + 10.5 + 300) / 3 = 107, which the report shows as "107.00ms".
    route.routers[0].answers = 2;  // its third probe is lost, and counts 300 ms in the mean
    return route;
}

// Each case pairs a command line with the rows the window would list for the same route. The IPv6
// case types its target in brackets, upper case and with zero groups, and expects the compressed
// lower-case form "2001:db8:ffff::10" in the report.
const SameReportCase kSameReportCases[] = {
    {"Udp",
     {"--trace", "target.example"},
     ExampleRoute(),
     "target.example",
     "192.0.2.10",
     {{"1", "192.0.2.1", "10.50ms"},
      {"2", "*", "(no response)"},
      {"3", "198.51.100.3", "20.25ms"},
      {"4", "192.0.2.10", "30.75ms"},
      {"Done"}}},
    {"UdpMeanWithALostProbe",
     {"--trace", "192.0.2.10", "--protocol", "udp"},
     UdpRouteWithALostProbe(),
     "target.example",
     "192.0.2.10",
     {{"1", "192.0.2.1", "107.00ms"},
      {"2", "*", "(no response)"},
      {"3", "198.51.100.3", "20.25ms"},
      {"4", "192.0.2.10", "30.75ms"},
      {"Done"}}},
    {"IcmpInWholeMilliseconds",
     {"--trace", "target.example", "--protocol", "icmp"},
     ExampleRoute(),
     "target.example",
     "192.0.2.10",
     {{"1", "192.0.2.1", "10.00ms"},
      {"2", "*", "(no response)"},
      {"3", "198.51.100.3", "20.00ms"},
      {"4", "192.0.2.10", "30.00ms"},
      {"Done"}}},
    {"Ipv6AddressWithoutAName",
     {"--trace", "[2001:DB8:FFFF:0:0:0:0:10]"},
     Ipv6Route(),
     "",
     "2001:db8:ffff::10",
     {{"1", "2001:db8::1", "2.50ms"}, {"2", "*", "(no response)"}, {"3", "2001:db8:ffff::10", "7.20ms"}, {"Done"}}},
};

class SameReport : public CommandLine, public ::testing::WithParamInterface<SameReportCase> {};

// The command line's text output must equal the report the window would save for the same route
// and rows.
TEST_P(SameReport, TextOutputIsTheWindowsSavedReportByteForByte)
{
    const SameReportCase& example = GetParam();
    // Added in every case; IPv4 routes never ask for this name. It gives the IPv6 route's first
    // router a name.
    names.add6("v6gw.example", "2001:db8::1");
    // Must precede Run, because Open builds the simulated network from route at opening time.
    route = example.route;
    const cli::Finished finished = Run(example.arguments);
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(finished.errorLine, "");
    const QByteArray expected = WindowReport("Trace Route", "Hop", example.targetHost, example.targetAddress,
                                             example.windowRows);
    EXPECT_EQ(finished.output.toStdString(), expected.toStdString());
    // The IPv6 name v6gw.example contains "gw.example", so this one check holds for the IPv4 and
    // the IPv6 cases alike.
    EXPECT_TRUE(finished.output.contains("gw.example")) << "a hop's name is in its row";
}

INSTANTIATE_TEST_SUITE_P(Traces, SameReport, ::testing::ValuesIn(kSameReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLine, MultiPingTextIsTheWindowsReportOfItsRows)
{
    // Two pings give two rows, which the window report then lists with their times of day.
    const cli::Finished finished = Run({"--mping", "target.example", "--count", "2"});
    ASSERT_EQ(finished.exitCode, 0);
    // The time of day is the run's own: take it from the output's rows.
    const QList<QByteArray> lines = finished.output.split('\n');
    ASSERT_GE(lines.size(), 9);
    // A row's first space-separated token is its time of day. Taking it from the output keeps the
    // expected report independent of the clock.
    const QString first = QString::fromLatin1(lines[6].split(' ').first());
    const QString second = QString::fromLatin1(lines[7].split(' ').first());
    const QByteArray expected = WindowReport(
        "Multi Ping", "Time", "target.example", "192.0.2.10",
        {{first, "192.0.2.10", "target.example", "30.75ms"}, {second, "192.0.2.10", "target.example", "30.75ms"},
         {"Done"}});
    EXPECT_EQ(finished.output.toStdString(), expected.toStdString());
}

// RFC 4180 records of the output, without quoting (the rows here need none).
std::vector<QStringList> CsvRecords(const QByteArray& csv)
{
    std::vector<QStringList> records;
    for (const QString& line : QString::fromUtf8(csv).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        records.push_back(line.split(QLatin1Char(',')));
    return records;
}

// The CSV must carry the same fields as the export, one record per row, in row order.
TEST_F(CommandLine, CsvHoldsTheExportFieldsRowForRow)
{
    const cli::Finished finished = Run({"--trace", "target.example", "--format", "csv", "--protocol", "icmp"});
    ASSERT_EQ(finished.exitCode, 0);
    const std::vector<QStringList> records = CsvRecords(finished.output);
    // The header plus four hops and the closing "Done" row.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].join(','),
              "timestamp,first_column,address,host,rtt_ms,status,protocol,target_host,target_address");
    const QStringList expected[] = {
        {"1", "192.0.2.1", "gw.example", "10", "ok", "ICMP", "target.example", "192.0.2.10"},
        {"2", "*", "", "", "no response", "ICMP", "target.example", "192.0.2.10"},
        {"3", "198.51.100.3", "*", "20", "ok", "ICMP", "target.example", "192.0.2.10"},
        {"4", "192.0.2.10", "target.example", "30", "ok", "ICMP", "target.example", "192.0.2.10"},
        {"Done", " ", "", "", "message", "ICMP", "target.example", "192.0.2.10"},
    };
    // Each row must have nine fields and a non-empty timestamp. mid(1) then compares the remaining
    // eight.
    for (size_t row = 0; row < std::size(expected); ++row) {
        ASSERT_EQ(records[row + 1].size(), 9) << row;
        EXPECT_FALSE(records[row + 1][0].isEmpty()) << "timestamp of row " << row;
        EXPECT_EQ(records[row + 1].mid(1), expected[row]) << row;
    }
}

// JSON output must hold the rows and, for a multi-ping, its statistics.
TEST_F(CommandLine, JsonHoldsRowsAndAMultiPingsStatistics)
{
    // Only the first two pings to the target are answered.
    route.target.answers = 2;  // the third ping is lost
    const cli::Finished finished = Run({"--mping", "target.example", "--count", "3", "--format", "json"});
    ASSERT_EQ(finished.exitCode, 0);
    QJsonParseError error{};
    const QJsonObject root = QJsonDocument::fromJson(finished.output, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(root["title"].toString(), "Multi Ping");
    EXPECT_EQ(root["first_column_header"].toString(), "Time");
    EXPECT_EQ(root["target_address"].toString(), "192.0.2.10");
    const QJsonArray rows = root["rows"].toArray();
    // The three pings plus the closing "Done" message row.
    ASSERT_EQ(rows.size(), 4);
    const char* statuses[] = {"ok", "ok", "no response", "message"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].toObject()["status"].toString(), statuses[i]) << i;
    EXPECT_EQ(rows[0].toObject()["rtt_ms"].toDouble(), 30.75);
    EXPECT_EQ(rows[0].toObject()["host"].toString(), "target.example");
    EXPECT_EQ(rows[0].toObject()["protocol"].toString(), "UDP");
    // A lost ping's round trip is a JSON null, not zero.
    EXPECT_TRUE(rows[2].toObject()["rtt_ms"].isNull());
    EXPECT_EQ(rows[3].toObject()["first_column"].toString(), "Done");
    const QJsonObject statistics = root["statistics"].toObject();
    EXPECT_EQ(statistics["sent"].toInt(), 3);
    EXPECT_EQ(statistics["answered"].toInt(), 2);
    EXPECT_EQ(statistics["lost"].toInt(), 1);
    // Only the two answered pings count, so the average is 30.75 rather than a mean that includes
    // the loss.
    EXPECT_EQ(statistics["rtt_ms"].toObject()["avg"].toDouble(), 30.75);

    // A second run in the same test. It opens a fresh simulated network from the unchanged route.
    const QJsonObject trace =
        QJsonDocument::fromJson(Run({"--trace", "target.example", "--format", "json"}).output).object();
    EXPECT_EQ(trace["rows"].toArray().size(), 5);
    // A trace's document holds a JSON null under statistics.
    EXPECT_TRUE(trace["statistics"].isNull());
}

// Multi-pings must leave about one second apart.
TEST_F(CommandLine, MultiPingsGoOutASecondApart)
{
    // -n skips name lookups, so only the probes themselves are timed.
    const cli::Finished finished = Run({"--mping", "target.example", "--count", "3", "-n"});
    EXPECT_EQ(finished.exitCode, 0);
    ASSERT_TRUE(network);
    const auto& sent = network->sent;
    ASSERT_EQ(sent.size(), 3u);
    // Gaps are read from the simulated clock. Each must be at least 1000 ms and under 1100 ms,
    // which leaves room for the wait on the previous answer.
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].atMs - sent[i - 1].atMs, 1000) << i;
        EXPECT_LT(sent[i].atMs - sent[i - 1].atMs, 1100) << i;
    }
}

struct ExitCase {
    const char* name;
    QStringList arguments;
    TargetBehaviour target;
    // 0 when the target answered, 1 when it did not or the run failed, 2 for a request the program
    // rejects before probing.
    int exitCode;
    const char* lastRowHolds;  // a text of the output's last row; unused for a usage error
};

// Usage errors cover a missing or repeated command, a missing host, options given without the
// command they belong to, and out-of-range or non-numeric values. They also cover an unknown
// option, protocol or format, and a name or dotted text that yields no address. Over TCP,
// "--protocol TCP" in upper case is accepted.
const ExitCase kExitCases[] = {
    {"TraceDone", {"--trace", "target.example"}, TargetBehaviour::Answers, 0, "Done"},
    {"TraceSilentTarget", {"--trace", "target.example", "-n"}, TargetBehaviour::Silent, 1, "Host Unreachable!"},
    {"TraceReportedUnreachable", {"--trace", "target.example"}, TargetBehaviour::ReportedUnreachable, 1,
     "Host Unreachable!"},
    {"PingAnswered", {"--ping", "target.example"}, TargetBehaviour::Answers, 0, "30.75ms"},
    {"PingSilent", {"--ping", "target.example", "--protocol", "icmp"}, TargetBehaviour::Silent, 1, "(no response)"},
    {"PingReportedUnreachable", {"--ping", "target.example"}, TargetBehaviour::ReportedUnreachable, 1,
     "(no response)"},
    {"MultiPingSilent", {"--mping", "target.example", "--count", "2"}, TargetBehaviour::Silent, 1, "Done"},
    {"MonitorAnswered", {"--monitor", "target.example", "--count", "3"}, TargetBehaviour::Answers, 0, "192.0.2.10"},
    {"MonitorSilentTarget", {"--monitor", "target.example", "--count", "2", "-n", "--interval", "0.1"},
     TargetBehaviour::Silent, 1, "  8 *"},
    {"NoCommand", {"-n"}, TargetBehaviour::Answers, 2, ""},
    {"TwoCommands", {"--trace", "a.example", "--ping", "b.example"}, TargetBehaviour::Answers, 2, ""},
    {"CommandTwice", {"--trace", "a.example", "--trace", "b.example"}, TargetBehaviour::Answers, 2, ""},
    {"NoHost", {"--trace"}, TargetBehaviour::Answers, 2, ""},
    {"CountWithoutMultiPing", {"--ping", "target.example", "--count", "2"}, TargetBehaviour::Answers, 2, ""},
    {"CountZero", {"--mping", "target.example", "--count", "0"}, TargetBehaviour::Answers, 2, ""},
    {"CountNotANumber", {"--mping", "target.example", "--count", "3x"}, TargetBehaviour::Answers, 2, ""},
    {"UnknownProtocol", {"--trace", "target.example", "--protocol", "sctp"}, TargetBehaviour::Answers, 2, ""},
    {"TcpTraceDone", {"--trace", "target.example", "--protocol", "tcp"}, TargetBehaviour::Answers, 0, "Done"},
    {"TcpPingSilent", {"--ping", "target.example", "--protocol", "tcp", "--port", "22"}, TargetBehaviour::Silent, 1,
     "(no response)"},
    {"TcpPingReportedUnreachable", {"--ping", "target.example", "--protocol", "TCP"},
     TargetBehaviour::ReportedUnreachable, 1, "(no response)"},
    {"PortZero", {"--ping", "target.example", "--protocol", "tcp", "--port", "0"}, TargetBehaviour::Answers, 2, ""},
    {"PortTooLarge", {"--ping", "target.example", "--protocol", "tcp", "--port", "65536"}, TargetBehaviour::Answers,
     2, ""},
    {"PortNotANumber", {"--ping", "target.example", "--protocol", "tcp", "--port", "http"}, TargetBehaviour::Answers,
     2, ""},
    {"PortWithoutTcp", {"--ping", "target.example", "--port", "80"}, TargetBehaviour::Answers, 2, ""},
    {"IntervalBelowATenth", {"--monitor", "target.example", "--interval", "0.05"}, TargetBehaviour::Answers, 2, ""},
    {"IntervalNotANumber", {"--monitor", "target.example", "--interval", "1s"}, TargetBehaviour::Answers, 2, ""},
    {"IntervalWithoutMonitor", {"--mping", "target.example", "--interval", "1"}, TargetBehaviour::Answers, 2, ""},
    {"AsnWithoutMonitor", {"--trace", "target.example", "--asn"}, TargetBehaviour::Answers, 2, ""},
    {"UnknownFormat", {"--trace", "target.example", "--format", "xml"}, TargetBehaviour::Answers, 2, ""},
    {"UnknownOption", {"--trace", "target.example", "--fast"}, TargetBehaviour::Answers, 2, ""},
    {"StrayArgument", {"--trace", "target.example", "extra"}, TargetBehaviour::Answers, 2, ""},
    {"NameWithoutAddress", {"--trace", "nowhere.example"}, TargetBehaviour::Answers, 2, ""},
    {"DottedButNoAddress", {"--ping", "300.1.2.3"}, TargetBehaviour::Answers, 2, ""},
};

class ExitCodes : public CommandLine, public ::testing::WithParamInterface<ExitCase> {};

// Exit codes must say whether the target answered or the request was wrong.
TEST_P(ExitCodes, SayWhetherTheTargetAnsweredOrTheRequestWasWrong)
{
    const ExitCase& example = GetParam();
    // Set before Run, because the network copies the route when it opens.
    route.behaviour = example.target;
    const cli::Finished finished = Run(example.arguments);
    EXPECT_EQ(finished.exitCode, example.exitCode);
    // A usage error must print nothing on standard output and give exactly one line of error. The
    // opener must never be called, which leaves openedProtocol empty.
    if (example.exitCode == 2) {
        EXPECT_TRUE(finished.output.isEmpty());
        EXPECT_FALSE(finished.errorLine.isEmpty());
        EXPECT_FALSE(finished.errorLine.contains('\n')) << finished.errorLine.toStdString();
        EXPECT_FALSE(openedProtocol) << "nothing is probed";
        return;
    }
    // trimmed() drops the trailing newline, so last() is the final row rather than an empty line.
    const QList<QByteArray> lines = finished.output.trimmed().split('\n');
    EXPECT_TRUE(lines.last().contains(example.lastRowHolds)) << finished.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Commands, ExitCodes, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Help and version must print their text and exit with 0.
TEST_F(CommandLine, HelpAndVersionPrintAndSucceed)
{
    const cli::Finished help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Help must mention every option, plus the tcp protocol and icmp_ratelimit.
    for (const char* option : {"--trace", "--ping", "--mping", "--monitor", "--count", "--interval", "--asn",
                               "--protocol", "--port", "--numeric", "--format", "tcp", "icmp_ratelimit"})
        EXPECT_TRUE(help.output.contains(option)) << option;
    const cli::Finished version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.output.startsWith("hopscan ")) << version.output.toStdString();
}

// The monitor must print each hop's figures after its rounds are done, or after Ctrl+C.
TEST_F(CommandLine, MonitorPrintsEachHopsFiguresAfterItsRoundsOrCtrlC)
{
    const cli::Finished finished = Run({"--monitor", "target.example", "--count", "5", "--format", "json"});
    EXPECT_EQ(finished.exitCode, 0);
    // The simulated clock must have advanced five seconds, within 1 ms, beyond a 1000 ms offset.
    // Repeated waits rounded upward would push it past that bound.
    EXPECT_NEAR(network->NowMs() - 1000, 5000, 1) << "five rounds a second apart, with no drift from waits rounded up";
    const QJsonObject document = QJsonDocument::fromJson(finished.output).object();
    EXPECT_EQ(document["target"].toString(), "192.0.2.10");
    EXPECT_EQ(document["rounds"].toInt(), 5);
    const QJsonArray hops = document["hops"].toArray();
    ASSERT_EQ(hops.size(), 4);
    EXPECT_EQ(hops[0].toObject()["host"].toString(), "gw.example");
    // The silent router's hop counts as loss-limited, because hops beyond it still answer.
    EXPECT_TRUE(hops[1].toObject()["loss_limited"].toBool()) << "the silent router's later hops answer";
    EXPECT_DOUBLE_EQ(hops[3].toObject()["rtt_ms"].toObject()["best"].toDouble(), 30.75);

    // No --count is given, so the second run only ends when the flag is set, 2500 simulated ms
    // after opening.
    abortAfterMs = 2500;
    const cli::Finished interrupted = Run({"--monitor", "target.example", "--format", "csv"});
    EXPECT_EQ(interrupted.exitCode, 0);
    const std::vector<QStringList> records = CsvRecords(interrupted.output);
    ASSERT_EQ(records.size(), 5u) << "the header and four hops";
    // Field 5 of the last hop's record is its round count. Two rounds finish before 2500 ms, and
    // the interrupted third is not counted.
    EXPECT_EQ(records[4][5], "2") << "two whole rounds; the third, cut short, is none";

    // Open now returns before scheduling any abort, so the abortAfterMs left from the run above
    // has no effect here.
    openFailure = QStringLiteral("Operation not permitted");
    const cli::Finished failed = Run({"--monitor", "target.example"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.errorLine, openFailure);
    // Even when the network cannot open, the report header is still printed before the failure.
    EXPECT_TRUE(failed.output.startsWith("Route Monitor generated by Hopscan"));
}

// A network that cannot open must give an error row and its reason.
TEST_F(CommandLine, ANetworkThatCannotOpenIsAnErrorRowAndItsReason)
{
    openFailure = QStringLiteral("Operation not permitted");
    const cli::Finished trace = Run({"--trace", "target.example"});
    EXPECT_EQ(trace.exitCode, 1);
    EXPECT_EQ(trace.errorLine, openFailure);
    // A trace ends with a row starting "ERROR!". The reason goes to errorLine, not into that row.
    EXPECT_TRUE(trace.output.trimmed().split('\n').last().startsWith("ERROR!"));

    const cli::Finished pings = Run({"--mping", "target.example", "--format", "csv"});
    EXPECT_EQ(pings.exitCode, 1);
    EXPECT_EQ(pings.errorLine, openFailure);
    const std::vector<QStringList> records = CsvRecords(pings.output);
    // A multi-ping without --count stops after its first failed ping. That leaves the header, one
    // "probe failed" row and "Done".
    ASSERT_EQ(records.size(), 3u) << "one failed ping, then Done: no endless failures";
    EXPECT_EQ(records[1][5], "probe failed");
    EXPECT_EQ(records[2][1], "Done");
}

// Targets must resolve the same way the window resolves them.
TEST_F(CommandLine, TargetsResolveAsTheWindowsDo)
{
    names.add6("only6.example", "2001:db8::7");
    struct Case {
        const char* typed;
        Protocol protocol;
        const char* probed;
    };
    // Covers a name with only an IPv6 address, an IPv6 literal with upper case and zero-padded
    // groups that is compressed, an IPv4-mapped IPv6 literal that is probed as plain IPv4, and an
    // address with no reverse name.
    const Case cases[] = {
        {"target.example", Protocol::Udp, "192.0.2.10"},
        {"only6.example", Protocol::Icmp, "2001:db8::7"},
        {"2001:0DB8::0007", Protocol::Udp, "2001:db8::7"},
        {"::ffff:192.0.2.10", Protocol::Icmp, "192.0.2.10"},  // an IPv4 target, probed as IPv4
        {"192.0.2.99", Protocol::Udp, "192.0.2.99"},           // no reverse name: probed all the same
    };
    // One fixture serves every case. Each run overwrites openedFor and openedProtocol, so each
    // check reads only its own run.
    for (const Case& example : cases) {
        Run({"--ping", example.typed, "--protocol", example.protocol == Protocol::Udp ? "udp" : "icmp"});
        EXPECT_EQ(openedFor, example.probed) << example.typed;
        EXPECT_EQ(openedProtocol, example.protocol) << example.typed;
    }
}

// TCP must probe the given port and say so in the report.
TEST_F(CommandLine, TcpProbesTheGivenPortAndSaysSoInTheReport)
{
    struct Case {
        QStringList arguments;
        int port;
    };
    // A trace with no --port probes port 80; --port 8443 is passed through as given.
    const Case cases[] = {{{"--trace", "target.example", "--protocol", "tcp"}, 80},
                          {{"--ping", "target.example", "--protocol", "tcp", "--port", "8443"}, 8443}};
    for (const Case& example : cases) {
        const cli::Finished finished = Run(example.arguments);
        EXPECT_EQ(openedProtocol, Protocol::Tcp);
        EXPECT_EQ(openedPort, example.port);
        // Over TCP the header gets a "Protocol: TCP" line right after the IP line, with CRLF
        // endings.
        EXPECT_TRUE(finished.output.contains("IP: 192.0.2.10\r\nProtocol: TCP\r\n\r\n")) << finished.output.toStdString();
        // The same arguments in CSV. Field 6 of the first row is the protocol.
        const std::vector<QStringList> records = CsvRecords(Run(example.arguments + QStringList{"--format", "csv"}).output);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[1][6], "TCP");
    }
    // The protocols that came first keep their report's header.
    EXPECT_FALSE(Run({"--trace", "target.example"}).output.contains("Protocol:"));
}

// Numeric mode must look nothing up and leave the cache alone.
TEST_F(CommandLine, NumericLooksNothingUpAndLeavesTheCacheAlone)
{
    const cli::Finished finished = Run({"--trace", "192.0.2.10", "-n"});
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_EQ(names.reverseLookups, 0);
    EXPECT_FALSE(finished.output.contains(".example"));
    // In numeric mode the host line stays empty rather than falling back to the typed address.
    EXPECT_TRUE(finished.output.contains("Host: \r\n"));
    // Nothing was looked up, so no cache file is written at all.
    EXPECT_FALSE(QFile::exists(dir.filePath("cache.dat")));
}

// Names must come from the host cache, which the program loads and saves.
TEST_F(CommandLine, NamesComeFromTheHostCacheItLoadsAndSaves)
{
    Run({"--trace", "target.example"});
    const int lookupsOfFirstRun = names.reverseLookups;
    EXPECT_GT(lookupsOfFirstRun, 0);
    ASSERT_TRUE(QFile::exists(dir.filePath("cache.dat")));
    const cli::Finished again = Run({"--trace", "target.example"});
    // Both runs share the fixture's cache path. The second must load the saved file and ask the
    // name service nothing new.
    EXPECT_EQ(names.reverseLookups, lookupsOfFirstRun) << "the second run finds every name in the saved cache";
    EXPECT_TRUE(again.output.contains("gw.example"));
}

struct AbortCase {
    const char* name;
    QStringList arguments;
    TargetBehaviour target;
    double abortAfterMs;
    QStringList firstCells;  // of the rows after the header; "T" for a time of day
    int exitCode;
};

const AbortCase kAbortCases[] = {
    // Pings at about 0, 1031, 2062 and 3093 ms; Ctrl+C in the pause after the fourth.
    {"MultiPingBetweenPings", {"--mping", "target.example"}, TargetBehaviour::Answers, 3500,
     {"T", "T", "T", "T", "Done"}, 0},
    // A ping still waiting when Ctrl+C comes is no lost ping.
    // The second ping goes out at 1300 ms (a 300 ms wait, then the pause).
    {"MultiPingDuringAWait", {"--mping", "target.example"}, TargetBehaviour::Silent, 1450, {"T", "Done"}, 1},
    // Hop 1 answers at 10.5 ms; silent hop 2 waits 10 times hop 3's 20.25 ms.
    {"Trace", {"--trace", "target.example", "--protocol", "icmp"}, TargetBehaviour::Answers, 100,
     {"1", "Aborted!"}, 1},
};

class CtrlC : public CommandLine, public ::testing::WithParamInterface<AbortCase> {};

// Ctrl+C must stop the run and print what was gathered so far.
TEST_P(CtrlC, StopsTheRunAndPrintsWhatWasGathered)
{
    const AbortCase& example = GetParam();
    route.behaviour = example.target;
    abortAfterMs = example.abortAfterMs;
    const cli::Finished finished = Run(example.arguments + QStringList{"--format", "csv"});
    EXPECT_EQ(finished.exitCode, example.exitCode);
    const std::vector<QStringList> records = CsvRecords(finished.output);
    QStringList firstCells;
    for (size_t i = 1; i < records.size(); ++i)
        firstCells << (records[i][1].contains(':') ? QStringLiteral("T") : records[i][1]);
    EXPECT_EQ(firstCells, example.firstCells);
}

INSTANTIATE_TEST_SUITE_P(Runs, CtrlC, ::testing::ValuesIn(kAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The first wave leaves before the options are read in full, so only for a
// command line that the program then runs as that very trace: same protocol,
// same address. Anything else sends nothing early.
TEST(CommandLineChoice, AnEarlyTraceIsOnlyOneThatTheProgramRunsAsItStands)
{
    // In each case the early request is read from the raw argv. If one is found, the full command
    // line is then run to check that it opens the very same protocol and address.
    struct Case {
        std::vector<const char*> arguments;
        std::optional<tracing::Protocol> early;
        const char* target;
    };
    const Case cases[] = {
        {{"--trace", "192.0.2.1"}, tracing::Protocol::Udp, "192.0.2.1"},
        {{"--trace=192.0.2.1", "-n", "--protocol", "icmp", "--format=json"}, tracing::Protocol::Icmp, "192.0.2.1"},
        {{"--numeric", "--format", "csv", "--protocol=udp", "--trace", "2001:DB8::0:1"}, tracing::Protocol::Udp,
         "2001:db8::1"},
        {{}, std::nullopt, ""},
        {{"--trace", "target.example"}, std::nullopt, ""},  // a name: resolved by the program
        {{"--trace", "::ffff:192.0.2.1"}, std::nullopt, ""},
        {{"--trace", " 192.0.2.1"}, std::nullopt, ""},
        {{"--ping", "192.0.2.1"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "--protocol", "tcp"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "--protocol"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "--format", "xml"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "--count", "3"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "-n", "--numeric"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "--trace", "192.0.2.2"}, std::nullopt, ""},
        {{"--trace", "192.0.2.1", "192.0.2.2"}, std::nullopt, ""},
        {{"--tracer", "192.0.2.1"}, std::nullopt, ""},
        {{"--trace"}, std::nullopt, ""},
    };
    for (const Case& example : cases) {
        // argv and the QStringList are built in step, so both parsers see identical arguments.
        std::vector<const char*> argv{"hopscan"};
        QStringList arguments{QStringLiteral("hopscan")};
        for (const char* argument : example.arguments) {
            argv.push_back(argument);
            arguments << QString::fromLatin1(argument);
        }
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const auto request = tracing::EarlyTraceRequestIn(int(argv.size()), argv.data());
        // Every case listed with nullopt must yield no request. That covers names, IPv4-mapped
        // literals, text with a leading space, ping, TCP, a missing or bad option value, --count,
        // a repeated option, a stray argument, a misspelled option and a missing host.
        ASSERT_EQ(request.has_value(), example.early.has_value());
        if (!request) continue;
        EXPECT_EQ(request->protocol, *example.early);
        EXPECT_EQ(request->target, example.target);

        std::optional<std::pair<tracing::Protocol, QString>> opened;
        // The opener records the first open and then fails. The run therefore ends without sending
        // anything, while still showing what it would have probed.
        const cli::NetworkOpener recordOnly = [&](tracing::Protocol protocol, const QString& address, QString& failure,
                                                   int) -> std::unique_ptr<tracing::ProbeNetwork> {
            opened = {protocol, address};
            failure = QStringLiteral("recorded only");
            return nullptr;
        };
        const std::atomic<bool> abort{false};
        // An empty cache path is passed. Only the opener's record matters here.
        cli::RunCommandLine(arguments, {recordOnly, {}}, abort);
        ASSERT_TRUE(opened.has_value()) << "the program ran no trace";
        EXPECT_EQ(opened->first, request->protocol);
        // The address is compared in the early request's normalized form. For example,
        // "2001:DB8::0:1" becomes "2001:db8::1" on both sides.
        EXPECT_EQ(opened->second.toStdString(), request->target);
    }
}

// Any of the command line's options must choose the command line over the window.
TEST(CommandLineChoice, AnyOfItsOptionsChoosesTheCommandLineOverTheWindow)
{
    struct Case {
        std::vector<const char*> arguments;
        bool commandLine;
    };
    // Qt's own options and a bare host name open the window. Any of the program's options, even
    // one that makes a usage error such as -n alone, selects the command line.
    const Case cases[] = {
        {{}, false},
        {{"-platform", "offscreen"}, false},  // Qt's own options open the window
        {{"--style=fusion"}, false},
        {{"target.example"}, false},
        {{"--trace", "target.example"}, true},
        {{"--trace=target.example"}, true},
        {{"--mping", "target.example", "--count", "3"}, true},
        {{"--monitor", "target.example"}, true},
        {{"-n"}, true},  // a usage error, not a window
        {{"--format=csv"}, true},
        {{"-h"}, true},
        {{"--version"}, true},
    };
    for (const Case& example : cases) {
        std::vector<const char*> argv{"hopscan"};
        std::string line = "hopscan";
        for (const char* argument : example.arguments) {
            argv.push_back(argument);
            line += std::string(" ") + argument;
        }
        // The joined line is printed on failure to name the case.
        EXPECT_EQ(cli::WantsCommandLine(int(argv.size()), argv.data()), example.commandLine) << line;
    }
}

// The program itself, started without a display.
TEST(CommandLineProgram, RunsWithoutADisplayAndSaysWhatIsWrongInOneLine)
{
    // Runs the built executable at HOPSCAN_EXECUTABLE as a separate process. Its standard output
    // and error are read separately.
    const ProgramRun version = RunProgram(QStringLiteral(HOPSCAN_EXECUTABLE), {"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.errors.toStdString();
    EXPECT_TRUE(version.output.startsWith("hopscan ")) << version.output.toStdString();

    const ProgramRun help = RunProgram(QStringLiteral(HOPSCAN_EXECUTABLE), {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.errors.toStdString();
    // The usage text names the program by the same path it was started with.
    EXPECT_TRUE(help.output.startsWith("Usage: " HOPSCAN_EXECUTABLE " [options]")) << help.output.toStdString();

    // A count of zero is rejected before anything is sent.
    const ProgramRun usage = RunProgram(QStringLiteral(HOPSCAN_EXECUTABLE), {"--mping", "127.0.0.1", "--count", "0"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_TRUE(usage.output.isEmpty());
    // Exactly one newline on standard error means the whole complaint is a single line, prefixed
    // with the program name and the offending option.
    EXPECT_EQ(usage.errors.count('\n'), 1) << usage.errors.toStdString();
    EXPECT_TRUE(usage.errors.startsWith("hopscan: --count")) << usage.errors.toStdString();
}

}  // namespace
