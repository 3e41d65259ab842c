#pragma once
// The host's own addresses in both families, for tests run over each.

#include <sys/socket.h>

#include <ostream>

struct Loopback {
    const char* address;
    int family;
};
inline constexpr Loopback kLoopbacks[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};

inline void PrintTo(const Loopback& loopback, std::ostream* out)
{
    *out << loopback.address;
}
