/*
 * Opens the probe network for the protocol on the trimmed target address, and hands back the
 * opener's reason as a QString. Any protocol other than UDP and TCP gets the ICMP network, and
 * tcpPort is passed only to the TCP opener.
 */
#include "tracing/socket_network.h"

#include "tracing/icmp_network.h"
#include "tracing/tcp_network.h"
#include "tracing/udp_network.h"

namespace tracing {

std::unique_ptr<ProbeNetwork> OpenProbeNetwork(Protocol protocol, const QString& targetAddress, QString& failure,
                                               int tcpPort)
{
    const std::string address = targetAddress.trimmed().toStdString();
    std::string why;
    std::unique_ptr<ProbeNetwork> network;
    if (protocol == Protocol::Udp) network = OpenUdpNetwork(address, why);
    else if (protocol == Protocol::Tcp) network = OpenTcpNetwork(address, tcpPort, why);
    else network = OpenIcmpNetwork(address, why);
    // failure is set even on success, to whatever the opener left in why, which is empty if it
    // wrote nothing.
    failure = QString::fromStdString(why);
    return network;
}

}  // namespace tracing
