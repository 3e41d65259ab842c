// hopscan-probe: the one file of Hopscan that holds a right (cap_net_raw).
// It makes itself undumpable, opens its raw ICMP and ICMPv6 sockets filtered
// to its own echo id, drops every right at once, fences itself to the calls
// its request loop makes, and then only sends the echo requests the window
// asks for on standard input and hands back the answers to those echoes on
// standard output (see probe_protocol.h). It reads no files and no
// environment, and exits when its input closes.

#include "helper/fence.h"
#include "helper/raw_sockets.h"
#include "helper/request_loop.h"

#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

bool Say(const std::string& line)
{
    return write(STDOUT_FILENO, line.data(), line.size()) == ssize_t(line.size());
}

// Every capability gone (permitted, effective, inheritable, ambient), the real
// ids for the saved ones, and no way to gain a right again through exec.
bool DropEveryRight()
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    cap_t none = cap_init();
    if (!none) return false;
    const bool dropped = cap_set_proc(none) == 0;
    if (setresgid(getgid(), getgid(), getgid()) != 0 || setresuid(getuid(), getuid(), getuid()) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        cap_free(none);
        return false;
    }
    cap_t now = cap_get_proc();
    const bool empty = dropped && now && cap_compare(now, none) == 0;
    cap_free(now);
    cap_free(none);
    return empty;
}

// Changing ids may make a process dumpable again; the kernel's own rule for
// file capabilities is not relied on either.
bool Undumpable()
{
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// Unguessable by other processes of this user, who cannot read it from us.
bool RandomEchoId(uint16_t& id)
{
    return getrandom(&id, sizeof id, 0) == sizeof id;
}

bool Fence(const helper::RawSockets& sockets)
{
#ifdef HOPSCAN_SANITIZE
    // The sanitizers' runtime makes calls of its own; the fence stays out.
    (void)sockets;
    return true;
#else
    return fence::Install(sockets.icmp, sockets.icmp6);
#endif
}

}  // namespace

int main()
{
    // Before anything is opened: no other process of this user may attach
    // to us or take our file descriptors (ptrace, pidfd_getfd).
    if (!Undumpable()) return 1;
    clearenv();
    close_range(3, ~0u, 0);
    std::signal(SIGPIPE, SIG_IGN);  // a closed window ends the next write, not the process
    uint16_t echoId = 0;
    if (!RandomEchoId(echoId)) {
        Say("unavailable no-random\n");
        return 1;
    }
    const helper::OpenedSockets opened = helper::OpenRawSockets(echoId);
    if (!DropEveryRight() || !Undumpable()) {
        Say("unavailable cannot-drop-rights\n");
        return 1;
    }
    if (opened.refusal) {
        Say(std::string("unavailable ") + opened.refusal + "\n");
        return 1;
    }
    if (!Fence(opened.sockets)) {
        Say("unavailable cannot-fence\n");
        return 1;
    }
    if (!Say("ready\n")) return 1;
    helper::Serve(opened.sockets);
    return 0;
}
