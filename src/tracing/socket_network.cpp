#include "tracing/socket_network.h"

#include "tracing/icmp_network.h"
#include "tracing/tcp_network.h"
#include "tracing/udp_network.h"

namespace tracing {

std::unique_ptr<ProbeNetwork> OpenProbeNetwork(Protocol protocol, const QString& targetAddress, QString& failure,
                                               int tcpPort)
{
    if (protocol == Protocol::Udp) return OpenUdpNetwork(targetAddress, failure);
    if (protocol == Protocol::Tcp) return OpenTcpNetwork(targetAddress, tcpPort, failure);
    return OpenIcmpNetwork(targetAddress, failure);
}

}  // namespace tracing
