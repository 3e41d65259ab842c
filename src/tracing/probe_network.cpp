#include "tracing/probe_network.h"

#include "platform/net/ipv6_text.h"

#include <cstring>

#include <arpa/inet.h>

namespace tracing {

QString ProtocolName(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Udp: return QStringLiteral("UDP");
    case Protocol::Icmp: return QStringLiteral("ICMP");
    case Protocol::Tcp: return QStringLiteral("TCP");
    }
    return {};
}

QString AnswerAddressText(const std::array<uint8_t, 16>& bytes, bool ipv6)
{
    if (ipv6) return QString::fromStdString(platform::FormatIpv6(bytes));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

QString SendFailureText(int sendError)
{
    return QStringLiteral("Could not send the probe: %1.").arg(QString::fromLocal8Bit(std::strerror(sendError)));
}

}  // namespace tracing
