/*
 * Holds the target and payload pieces the ICMP ways share, and opens one network for a target.
 * ParseTarget turns text into a Target, TracePayload gives the fixed echo data, and
 * NewFlowChecksum picks the flow's checksum. OpenIcmpNetwork tries a ping socket, then the helper
 * when it is ready, then a raw socket, and the first that opens is used.
 */
#include "tracing/icmp_network.h"

#include "platform/net/icmp.h"
#include "platform/net/probe_helper.h"
#include "tracing/icmp_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tracing {

namespace icmp_flow {

namespace {

constexpr int kTracePayloadSize = 32;

}  // namespace

icmp_answers::Address Target::bytes() const
{
    return ipv6 ? address6.bytes : icmp_answers::FromIpv4(address4);
}

std::optional<Target> ParseTarget(const std::string& text)
{
    Target target;
    // Plain dotted IPv4 is filled in directly, with ipv6 left false.
    if (inet_pton(AF_INET, text.c_str(), &target.address4) == 1) return target;
    const auto address6 = platform::ParseIpv6Text(text);
    if (!address6) return std::nullopt;
    // An IPv4-mapped IPv6 address is traced as its IPv4 address.
    if (const auto mapped = platform::MappedIpv4(address6->bytes)) {
        target.address4 = *mapped;
        return target;
    }
    target.ipv6 = true;
    target.address6 = *address6;
    return target;
}

std::vector<uint8_t> TracePayload()
{
    return std::vector<uint8_t>(kTracePayloadSize, 'a');
}

uint16_t NewFlowChecksum()
{
    uint16_t checksum = 0;
    // When getrandom fails or fills fewer bytes, the monotonic clock's low bits are used instead.
    if (getrandom(&checksum, sizeof checksum, 0) != sizeof checksum) checksum = uint16_t(MonotonicMs());
    // 0xffff becomes 0, so a sum never has to give 0xffff.
    return checksum == 0xffff ? 0 : checksum;
}

}  // namespace icmp_flow

std::unique_ptr<IcmpNetwork> OpenIcmpNetwork(const std::string& targetAddress, std::string& failure)
{
    const auto target = icmp_flow::ParseTarget(targetAddress);
    if (!target) {
        failure = "Not an IP address: " + targetAddress;
        return nullptr;
    }
    const int family = target->ipv6 ? AF_INET6 : AF_INET;
    const int protocol = target->ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    constexpr int kFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    if (const int fd = socket(family, SOCK_DGRAM | kFlags, protocol); fd >= 0) {
        // Once a ping socket opens, a bind failure is reported as the failure; neither the helper
        // nor a raw socket is tried after it.
        if (auto network = icmp_flow::SocketNetwork(*target, fd, false)) return network;
        failure = std::string("ICMP socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (probe_helper::Shared().Ready()) return icmp_flow::HelperNetwork(*target);
    if (const int fd = socket(family, SOCK_RAW | kFlags, protocol); fd >= 0)
        return icmp_flow::SocketNetwork(*target, fd, true);
    // errno here is the raw socket's failure, the last way tried.
    failure = icmp::OpenFailureText(errno);
    return nullptr;
}

}  // namespace tracing
