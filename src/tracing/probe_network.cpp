/*
 * Helpers the real networks share: a monotonic millisecond clock, an answer's address as text in
 * either family, and the user's line for a failed send.
 */
#include "tracing/probe_network.h"

#include "platform/net/ipv6_text.h"

#include <cstring>
#include <ctime>

#include <arpa/inet.h>

namespace tracing {

double MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // E.g. 2 s and 500000 ns give 2000.5 ms.
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::string AnswerAddressText(const std::array<uint8_t, 16>& bytes, bool ipv6)
{
    if (ipv6) return platform::FormatIpv6(bytes);
    char text[INET_ADDRSTRLEN] = {};
    // Only the first four bytes are read for IPv4.
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return text;
}

std::string SendFailureText(int sendError)
{
    return std::string("Could not send the probe: ") + std::strerror(sendError) + ".";
}

}  // namespace tracing
