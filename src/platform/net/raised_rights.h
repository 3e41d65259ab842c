#pragma once
// The window's executable never runs with raised rights. A Qt program loads
// plugins and styles that the environment names, so a setuid, setgid or
// file-capability copy would run any local user's code with those rights.

#include <cstdio>

namespace platform {

// Whether the kernel marked this process as started with raised rights
// (AT_SECURE: setuid, setgid or file capabilities).
bool StartedWithRaisedRights();

// When secureExecution is set, writes the one-line refusal, saying why and
// what to do instead, to out and returns true: the program must not start.
bool RefuseRaisedRights(bool secureExecution, std::FILE* out);

}  // namespace platform
