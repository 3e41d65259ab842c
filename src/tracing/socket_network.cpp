#include "tracing/socket_network.h"

#include "tracing/icmp_network.h"
#include "tracing/udp_network.h"

namespace tracing {

std::unique_ptr<ProbeNetwork> OpenProbeNetwork(Protocol protocol, const QString& targetAddress, QString& failure)
{
    if (protocol == Protocol::Udp) return OpenUdpNetwork(targetAddress, failure);
    return OpenIcmpNetwork(targetAddress, failure);
}

}  // namespace tracing
