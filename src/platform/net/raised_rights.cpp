/*
 * Tells from the kernel's AT_SECURE flag whether the process started with raised rights, and
 * prints the refusal that stops such a start.
 */
#include "platform/net/raised_rights.h"

#include <sys/auxv.h>

namespace platform {

bool StartedWithRaisedRights()
{
    // getauxval answers 0 when the flag is absent, which reads here as an ordinary start.
    return getauxval(AT_SECURE) != 0;
}

bool RefuseRaisedRights(bool secureExecution, std::FILE* out)
{
    if (!secureExecution) return false;
    std::fputs("hopscan: refusing to start with raised rights (setuid, setgid or a file capability): "
               "it loads plugins that the environment names, so they would run any user's code "
               "with those rights. Remove them and run it as an ordinary user; ICMP for users comes "
               "from the ping group range (net.ipv4.ping_group_range) or the hopscan-probe helper.\n",
               out);
    return true;
}

}  // namespace platform
