#include "monitor/dns_asn_lookup.h"
#include "monitor/origin_asn.h"
#include "monitor/route_monitor.h"
#include "platform/net/ipv6_text.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>

namespace monitor {

namespace {

// How long a lookup may take before the cell stays empty: one try of 5 s.
constexpr int kLookupTimeoutSeconds = 5;
// Origin answers are a line or two; a longer one is cut to this and parsed as far as it goes.
constexpr size_t kAnswerBufferSize = 4096;

// The first AS number among the TXT records of a DNS answer.
std::optional<uint32_t> OriginAsnOfAnswer(std::span<const uint8_t> answer)
{
    ns_msg message{};
    if (ns_initparse(answer.data(), int(answer.size()), &message) != 0) return std::nullopt;
    for (int index = 0; index < ns_msg_count(message, ns_s_an); ++index) {
        ns_rr record{};
        if (ns_parserr(&message, ns_s_an, index, &record) != 0) return std::nullopt;
        if (ns_rr_type(record) != ns_t_txt) continue;
        if (const auto asn = OriginAsnOfTxtRecord({ns_rr_rdata(record), size_t(ns_rr_rdlen(record))})) return asn;
    }
    return std::nullopt;
}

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
    for (auto byte = ipv6->bytes.rbegin(); byte != ipv6->bytes.rend(); ++byte)
        name += QStringLiteral("%1.%2.").arg(*byte & 0xf, 0, 16).arg(*byte >> 4, 0, 16);
    return name + QStringLiteral("origin6.asn.cymru.com");
}

// The C library's resolver, blocking: it runs on the lookup threads, beside the rounds.
std::optional<uint32_t> DnsAsnLookup(const QString& address)
{
    const std::optional<QString> name = OriginQueryName(address);
    if (!name) return std::nullopt;
    struct __res_state resolver {};
    if (res_ninit(&resolver) != 0) return std::nullopt;
    resolver.retrans = kLookupTimeoutSeconds;
    resolver.retry = 1;
    std::array<uint8_t, kAnswerBufferSize> answer{};
    const int length =
        res_nquery(&resolver, name->toLatin1().constData(), ns_c_in, ns_t_txt, answer.data(), int(answer.size()));
    res_nclose(&resolver);
    if (length <= 0) return std::nullopt;
    return OriginAsnOfAnswer({answer.data(), std::min(size_t(length), answer.size())});
}

}  // namespace monitor
