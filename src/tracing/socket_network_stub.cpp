// Stands in for the real probe networks until they are built: no probe can be made.

#include "tracing/socket_network.h"

namespace tracing {

std::unique_ptr<ProbeNetwork> OpenProbeNetwork(Protocol, const QString&, QString& failure)
{
    failure = QStringLiteral("not built yet");
    return nullptr;
}

}  // namespace tracing
