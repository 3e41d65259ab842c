#pragma once
// The command line: `hopscan --trace HOST`, `--ping HOST`, `--mping HOST
// [--count N]`, the window's commands over the same engine, without a window
// or a display. It prints the list as Save writes it (text, CSV or JSON).

#include "tracing/early_trace.h"
#include "tracing/probe_network.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

namespace cli {

// Opens the probe network of a run: the real sockets, or a test's network.
using NetworkOpener = std::function<std::unique_ptr<tracing::ProbeNetwork>(
    tracing::Protocol protocol, const QString& targetAddress, QString& failure, int tcpPort)>;

struct Environment {
    NetworkOpener openNetwork;
    QString hostCacheFile;  // loaded before and saved after a run that looks names up
};

struct Finished {
    int exitCode = 0;      // 0 the target answered, 1 it did not, 2 usage error or no address
    QByteArray output;     // for standard output
    QString errorLine;     // for standard error, one line without its end; empty for none
};

// Runs the command the arguments give (arguments[0] is the program) to its end,
// or until `abort` is set (from any thread or a signal handler), and says what
// to print. Needs no QCoreApplication: no command runs an event loop.
Finished RunCommandLine(const QStringList& arguments, const Environment& environment, const std::atomic<bool>& abort);

// The program's main when WantsCommandLine: Ctrl+C as the abort, the real
// probe networks (the early trace's, when it is the trace asked for), and
// the output written.
int CommandLineMain(int argc, char* argv[], tracing::EarlyTrace* early);

}  // namespace cli
