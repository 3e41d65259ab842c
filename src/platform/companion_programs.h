#pragma once
// The programs installed with this one (the probe helper, the window, the
// program behind `hopscan`), found where the build tree or the package puts
// them and never through PATH.

#include <string>

namespace platform {

// The running executable's directory, without a trailing separator; empty when unknown.
std::string OwnExecutableDirectory();

// `name` beside the executable in `executableDirectory` (a build tree), or in
// the installed libexec/hopscan. Empty when neither is an executable file.
std::string FindCompanionProgram(const std::string& executableDirectory, const std::string& name);
// The same for a library that is loaded, not run: it need only be readable.
std::string FindCompanionLibrary(const std::string& executableDirectory, const std::string& name);

}  // namespace platform
