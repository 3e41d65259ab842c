#include "platform/companion_programs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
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
    for (const std::string& candidate :
         {executableDirectory + '/' + name, executableDirectory + '/' + HOPSCAN_BIN_TO_LIBEXEC + "/hopscan/" + name}) {
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

}  // namespace platform
