#pragma once
// Why no ICMP socket opened, for the user: an echo goes through a ping socket
// where the ping group range allows it, else the privileged helper
// hopscan-probe, else a raw ICMP socket where the process has the right.

#include <string>

namespace icmp {

// One line for the user from the errno of the last socket that would not
// open: what is missing and the safe fix (the program itself is never given
// a right).
std::string OpenFailureText(int error);

}  // namespace icmp
