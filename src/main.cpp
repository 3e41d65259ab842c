// `hopscan`: sends a trace's first probes at once, then loads the program
// (QtCore and the rest, from hopscan-program.so) and hands over. It links no
// Qt, so a trace's first probe leaves before the toolkit's libraries are
// even mapped, and their loading overlaps the probes' round trips.
#include "platform/companion_programs.h"
#include "platform/net/raised_rights.h"
#include "program_entry.h"
#include "tracing/early_trace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

std::unique_ptr<tracing::EarlyTrace> StartEarlyTrace(int argc, char* argv[])
{
    const auto request = tracing::EarlyTraceRequestIn(argc, argv);
    return request ? tracing::EarlyTrace::Start(*request) : nullptr;
}

// Loads the program from beside this executable or its libexec/hopscan and
// runs it; 1 after saying why it could not be loaded.
int RunProgram(int argc, char* argv[], tracing::EarlyTrace* early)
{
    const std::string path = platform::FindCompanionLibrary(platform::OwnExecutableDirectory(), kProgramLibrary);
    if (path.empty()) {
        std::fprintf(stderr, "hopscan: %s is missing beside hopscan and in its libexec/hopscan directory.\n",
                     kProgramLibrary);
        return 1;
    }
    void* program = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void* entry = program ? dlsym(program, kProgramMainSymbol) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "hopscan: could not load %s: %s.\n", path.c_str(), dlerror());
        return 1;
    }
    return reinterpret_cast<ProgramMain*>(entry)(argc, argv, early);
}

#ifdef HOPSCAN_SANITIZE
// Under the sanitizers the program ends in this process, where its leak check is seen.
constexpr bool kTraceInChild = false;
#else
constexpr bool kTraceInChild = true;
#endif

pid_t programChild = -1;

// Ctrl+C at the terminal reaches the whole process group, the child with
// it; an interrupt sent to this process alone is passed on.
void PassOnInterrupt(int, siginfo_t* info, void*)
{
    if (info->si_code == SI_USER || info->si_code == SI_QUEUE) kill(programChild, SIGINT);
}

int ExitStatusOf(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// A trace is over when its process has ended, and the kernel takes most of a
// millisecond to tear down an address space that holds QtCore: longer than
// the trace spends on its rows. So the program runs in a child, and this
// small process ends with the child's exit status as soon as the child has
// written its output. The child then waits for this process to end, which
// ends it (as it would a child whose parent was killed), so that its
// teardown comes after and never holds up the parent's.
int RunProgramInChild(int argc, char* argv[], tracing::EarlyTrace* early)
{
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) return RunProgram(argc, argv, early);
    const pid_t parent = getpid();
    programChild = fork();
    if (programChild < 0) {
        close(status[0]);
        close(status[1]);
        return RunProgram(argc, argv, early);
    }
    if (programChild == 0) {
        close(status[0]);
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(1);
        const int code = RunProgram(argc, argv, early);
        std::fflush(nullptr);
        const unsigned char byte = static_cast<unsigned char>(code);
        while (write(status[1], &byte, 1) < 0 && errno == EINTR) {
        }
        for (;;) pause();
    }
    close(status[1]);
    struct sigaction interrupt {};
    interrupt.sa_sigaction = PassOnInterrupt;
    interrupt.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, nullptr);
    unsigned char byte = 0;
    ssize_t got;
    while ((got = read(status[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // The early trace's sockets are the child's now: nothing here to close or flush.
    _exit(got == 1 ? byte : ExitStatusOf(programChild));
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything is loaded or sent.
    if (platform::RefuseRaisedRights(platform::StartedWithRaisedRights(), stderr)) return 1;
    const std::unique_ptr<tracing::EarlyTrace> early = StartEarlyTrace(argc, argv);
    if (early && kTraceInChild) return RunProgramInChild(argc, argv, early.get());
    return RunProgram(argc, argv, early.get());
}
