#include "platform/companion_programs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// `name` beside the executable or in libexec/hopscan: a regular file this
// process may use as `accessMode` (R_OK, X_OK) says; empty for none.
std::string FindCompanion(const std::string& executableDirectory, const std::string& name, int accessMode)
{
    for (const std::string& candidate :
         {executableDirectory + '/' + name, executableDirectory + '/' + HOPSCAN_BIN_TO_LIBEXEC + "/hopscan/" + name}) {
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), accessMode) == 0)
            return candidate;
    }
    return {};
}

}  // namespace

std::string OwnExecutableDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string file(path, size_t(n));
    return file.substr(0, file.rfind('/'));
}

std::string FindCompanionProgram(const std::string& executableDirectory, const std::string& name)
{
    return FindCompanion(executableDirectory, name, X_OK);
}

std::string FindCompanionLibrary(const std::string& executableDirectory, const std::string& name)
{
    return FindCompanion(executableDirectory, name, R_OK);
}

}  // namespace platform
