/*
 * Turns the errno of a failed ICMP socket open into one line for the user. For permission errors
 * it asks the shared helper why it refused, and names both ways to get ICMP.
 */
#include "platform/net/icmp.h"

#include "platform/net/probe_helper.h"

#include <cerrno>
#include <cstring>

namespace icmp {

namespace {

// One line: what is missing and the safe way to get it.
std::string PermissionHint(const std::string& helperRefusal)
{
    const std::string pingRange =
        "allow ping sockets (sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\")";
    // "missing" is the refusal the helper object records when it has no helper path to start.
    if (helperRefusal == "missing")
        return "ICMP not permitted: install the hopscan package (its helper sends echoes), or " + pingRange;
    return "ICMP not permitted: the helper hopscan-probe refused (" + helperRefusal +
           "); reinstall the hopscan package, or " + pingRange;
}

}  // namespace

std::string OpenFailureText(int error)
{
    if (error == EPERM || error == EACCES) return PermissionHint(probe_helper::Shared().Refusal());
    return std::string("ICMP socket: ") + std::strerror(error);
}

}  // namespace icmp
