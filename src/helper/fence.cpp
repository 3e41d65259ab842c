#include "helper/fence.h"

#include <netinet/in.h>
#include <seccomp.h>
#include <unistd.h>

#include <initializer_list>

namespace fence {

namespace {

// The calls the request loop and the C library under it make, whatever their
// arguments: waiting (poll, which also waits out the rate limit;
// restart_syscall resumes it after SIGSTOP), the clock when the vDSO does not
// serve it, the heap, and the end.
constexpr std::initializer_list<int> kFreeCalls = {
    SCMP_SYS(poll), SCMP_SYS(restart_syscall), SCMP_SYS(clock_gettime), SCMP_SYS(brk),        SCMP_SYS(mmap),
    SCMP_SYS(munmap), SCMP_SYS(mremap),        SCMP_SYS(exit),          SCMP_SYS(exit_group),
};

// Argument `index` equals `value` in its low 32 bits: an int argument's
// upper register half is not defined by the calling convention.
scmp_arg_cmp IntArgumentIs(unsigned index, int value)
{
    return {index, SCMP_CMP_MASKED_EQ, 0xffffffffu, scmp_datum_t(uint32_t(value))};
}

class Filter {
public:
    Filter() : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {}
    ~Filter() { seccomp_release(context_); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    bool Allow(int call) { return context_ && seccomp_rule_add(context_, SCMP_ACT_ALLOW, call, 0) == 0; }

    bool AllowOnFd(int call, int fd)
    {
        return fd < 0 ||
               (context_ && seccomp_rule_add(context_, SCMP_ACT_ALLOW, call, 1, IntArgumentIs(0, fd)) == 0);
    }

    bool AllowOption(int level, int option)
    {
        return context_ && seccomp_rule_add(context_, SCMP_ACT_ALLOW, SCMP_SYS(setsockopt), 2,
                                            IntArgumentIs(1, level), IntArgumentIs(2, option)) == 0;
    }

    // A call made through another architecture's numbers is fatal as well.
    bool Load()
    {
        return context_ && seccomp_attr_set(context_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
               seccomp_load(context_) == 0;
    }

private:
    scmp_filter_ctx context_;
};

}  // namespace

bool Install(int icmpSocket, int icmp6Socket)
{
    Filter filter;
    for (const int call : kFreeCalls)
        if (!filter.Allow(call)) return false;
    for (const int socket : {icmpSocket, icmp6Socket})
        if (!filter.AllowOnFd(SCMP_SYS(sendto), socket) || !filter.AllowOnFd(SCMP_SYS(recvmsg), socket)) return false;
    return filter.AllowOnFd(SCMP_SYS(read), STDIN_FILENO) && filter.AllowOnFd(SCMP_SYS(write), STDOUT_FILENO) &&
           filter.AllowOption(SOL_IP, IP_TTL) && filter.AllowOption(IPPROTO_IPV6, IPV6_UNICAST_HOPS) &&
           filter.Load();
}

}  // namespace fence
