#pragma once
// The command line's options, read with QCommandLineParser: one command
// (--trace, --ping, --mping or --monitor HOST) and how to run it and print it.

#include "tracing/probe_network.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace cli {

enum class Command { Trace, Ping, MultiPing, Monitor };
enum class Format { Text, Csv, Json };

struct Request {
    Command command = Command::Trace;
    QString host;
    tracing::Protocol protocol = tracing::Protocol::Udp;  // as the window's first start
    bool numeric = false;       // no reverse lookups: the Host column stays empty
    Format format = Format::Text;
    std::optional<int> count;   // --mping: pings to send, --monitor: rounds; none: until interrupted
    double intervalSeconds = 1; // --monitor: from one round to the next, at least 0.1
    bool asn = false;           // --monitor: look up each hop's AS number (public DNS)
};

// What the arguments ask for: a command, a text to print and end with
// success (--help, --version), or a usage error in one line.
struct PrintAndExit {
    QString text;
};
struct UsageError {
    QString reason;
};
using Parsed = std::variant<Request, PrintAndExit, UsageError>;

// arguments[0] is the program.
Parsed ParseArguments(const QStringList& arguments);

// True when the arguments name one of the command line's options, so the
// program runs without a window.
bool WantsCommandLine(int argc, const char* const* argv);

}  // namespace cli
