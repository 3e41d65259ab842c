#pragma once
// The real probe networks: UDP datagrams read back through their sockets'
// error queues, ICMP echoes through a ping socket, the helper or a raw socket
// (in that order), or TCP connects to a port, to one target in either
// address family.

#include "tracing/probe_network.h"

#include <QString>
#include <memory>

namespace tracing {

constexpr int kDefaultTcpPort = 80;

// A network of one flow to `targetAddress` (dotted or IPv6 text), or nullptr
// with `failure` saying in one line why no probe can be made. `tcpPort` is
// the port TCP probes connect to (1-65535).
std::unique_ptr<ProbeNetwork> OpenProbeNetwork(Protocol protocol, const QString& targetAddress, QString& failure,
                                               int tcpPort = kDefaultTcpPort);

}  // namespace tracing
