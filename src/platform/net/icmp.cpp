#include "platform/net/icmp.h"

#include "platform/net/probe_helper.h"

#include <cerrno>
#include <cstring>

namespace icmp {

namespace {

// One line: what is missing and the safe way to get it.
QString PermissionHint(const std::string& helperRefusal)
{
    const QString pingRange =
        QStringLiteral("allow ping sockets (sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\")");
    if (helperRefusal == "missing")
        return QStringLiteral("ICMP not permitted: install the hopscan package (its helper sends echoes), or ") +
               pingRange;
    return QStringLiteral("ICMP not permitted: the helper hopscan-probe refused (%1); reinstall the hopscan "
                          "package, or ").arg(QString::fromStdString(helperRefusal)) + pingRange;
}

}  // namespace

QString OpenFailureText(int error)
{
    if (error == EPERM || error == EACCES) return PermissionHint(probe_helper::Shared().Refusal());
    return QStringLiteral("ICMP socket: ") + QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace icmp
