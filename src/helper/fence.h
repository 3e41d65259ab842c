#pragma once
// The helper's system-call fence (seccomp): once its sockets are open and its
// rights dropped, it may only serve requests. Any other call kills the whole
// process, so a flaw in the request loop cannot open a file, a new socket or
// set IP_HDRINCL on the raw socket it still holds.

namespace fence {

// Installs the fence for a request loop that reads standard input, writes
// standard output and sends and receives on the two raw sockets (-1 for one
// that is not open). Sets no_new_privs when it is not set yet. False when the
// kernel refused it.
bool Install(int icmpSocket, int icmp6Socket);

}  // namespace fence
