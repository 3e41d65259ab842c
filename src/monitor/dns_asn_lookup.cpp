/*
 * Turns an address's text into the name to ask in the origin zone, then asks that name for TXT
 * records, blocking the caller in a local event loop until the lookup finishes or the timeout
 * passes. OriginQueryName builds the name; DnsAsnLookup runs the query and hands each TXT string
 * to ParseOriginAsn, keeping the first one that parses.
 */
#include "monitor/dns_asn_lookup.h"
#include "monitor/origin_asn.h"
#include "monitor/route_monitor.h"
#include "platform/net/ipv6_text.h"

#include <QDnsLookup>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>

namespace monitor {

namespace {

// How long a lookup may take before the cell stays empty.
constexpr int kLookupTimeoutMs = 5000;

}  // namespace

std::optional<QString> OriginQueryName(const QString& address)
{
    const QByteArray text = address.toLatin1();
    in_addr ipv4{};
    if (inet_pton(AF_INET, text.constData(), &ipv4) == 1) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&ipv4.s_addr);
        return QStringLiteral("%1.%2.%3.%4.origin.asn.cymru.com").arg(bytes[3]).arg(bytes[2]).arg(bytes[1]).arg(bytes[0]);
    }
    const std::optional<platform::Ipv6Address> ipv6 = platform::ParseIpv6Text(text.toStdString());
    if (!ipv6) return std::nullopt;
    QString name;
    // Walks the 16 bytes from last to first, writing the low nibble and then the high nibble in
    // hex, so a last byte of 0x2f starts the name with "f.2.".
    for (auto byte = ipv6->bytes.rbegin(); byte != ipv6->bytes.rend(); ++byte)
        name += QStringLiteral("%1.%2.").arg(*byte & 0xf, 0, 16).arg(*byte >> 4, 0, 16);
    return name + QStringLiteral("origin6.asn.cymru.com");
}

std::optional<uint32_t> DnsAsnLookup(const QString& address)
{
    const std::optional<QString> name = OriginQueryName(address);
    if (!name) return std::nullopt;
    QDnsLookup lookup(QDnsLookup::TXT, *name);
    QEventLoop loop;
    QObject::connect(&lookup, &QDnsLookup::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kLookupTimeoutMs, &loop, &QEventLoop::quit);
    lookup.lookup();
    // Returns on whichever comes first, the finished signal or the timer.
    loop.exec();
    // After a timeout the lookup is still unfinished, so no AS number is given.
    if (!lookup.isFinished() || lookup.error() != QDnsLookup::NoError) return std::nullopt;
    for (const QDnsTextRecord& record : lookup.textRecords()) {
        for (const QByteArray& value : record.values()) {
            const std::span bytes(reinterpret_cast<const uint8_t*>(value.constData()), size_t(value.size()));
            if (const std::optional<uint32_t> asn = ParseOriginAsn(bytes)) return asn;
        }
    }
    return std::nullopt;
}

}  // namespace monitor
