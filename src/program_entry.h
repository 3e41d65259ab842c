#pragma once
// `hopscan` is two files: a small executable without Qt, which sends a
// trace's first probes at once, and this program (QtCore, the commands),
// which it loads from hopscan-program.so and hands over to.

namespace tracing {
class EarlyTrace;
}

constexpr const char* kProgramLibrary = "hopscan-program.so";
constexpr const char* kProgramMainSymbol = "HopscanProgramMain";

// The program's main. `early` is the trace whose first probes are out, or
// nullptr; the program takes its network when it runs that very trace.
extern "C" int HopscanProgramMain(int argc, char* argv[], tracing::EarlyTrace* early);
using ProgramMain = decltype(HopscanProgramMain);
