// The helper's system-call fence, proved on a program of its own: it opens
// what it can of the helper's sockets, installs the very fence the helper
// installs, and then makes the call its argument names (socket, openat,
// hdrincl), which must kill it with SIGSYS. Without an argument it greets and
// serves requests as the helper does, so the fenced loop shows it can work.
#include "helper/fence.h"
#include "helper/raw_sockets.h"
#include "helper/request_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    const std::string_view call = argc > 1 ? argv[1] : "";
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const helper::OpenedSockets opened = helper::OpenRawSockets(0x5eed);
    if (!fence::Install(opened.sockets.icmp, opened.sockets.icmp6)) {
        std::perror("fence");
        return 2;
    }
    const int on = 1;
    if (call == "socket") socket(AF_INET, SOCK_DGRAM, 0);
    else if (call == "openat") open("/dev/null", O_RDONLY);
    else if (call == "hdrincl") setsockopt(udp, SOL_IP, IP_HDRINCL, &on, sizeof on);
    else if (call.empty() && !opened.refusal && write(STDOUT_FILENO, "ready\n", 6) == 6) helper::Serve(opened.sockets);
    else return 3;
    return 0;
}
