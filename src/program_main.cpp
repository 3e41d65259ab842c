// The program behind `hopscan` (which has refused raised rights already):
// runs a command given on the command line with QtCore alone, so it starts as
// fast as the peers' tools; otherwise it becomes the window program.
#include "cli/command_line.h"
#include "cli/options.h"
#include "platform/companion_programs.h"
#include "program_entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kWindowProgram = "hopscan-window";

// Replaces this process with the window program, keeping the arguments (and
// argv[0], which names the preferences). Returns only on failure.
int BecomeWindowProgram(char* argv[])
{
    const std::string path = platform::FindCompanionProgram(platform::OwnExecutableDirectory(), kWindowProgram);
    if (path.empty()) {
        std::fprintf(stderr, "hopscan: %s is missing beside hopscan and in its libexec/hopscan directory.\n",
                     kWindowProgram);
        return 1;
    }
    execv(path.c_str(), argv);
    std::fprintf(stderr, "hopscan: could not start %s: %s.\n", path.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int HopscanProgramMain(int argc, char* argv[],
                                                                         tracing::EarlyTrace* early)
{
    // A command on the command line needs no window, nor a display.
    if (cli::WantsCommandLine(argc, argv)) return cli::CommandLineMain(argc, argv, early);
    return BecomeWindowProgram(argv);
}
