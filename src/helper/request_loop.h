#pragma once
// The helper's work once it is fenced: requests from standard input, answers
// on standard output (probe_protocol.h), the raw sockets read all the time.

#include "helper/raw_sockets.h"

namespace helper {

// Serves until standard input closes or an answer cannot be written.
void Serve(const RawSockets& sockets);

}  // namespace helper
