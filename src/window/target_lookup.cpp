#include "window/target_lookup.h"

#include "platform/gui/clipboard.h"
#include "platform/net/ipv6_text.h"
#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "platform/gui/runtime_failure.h"
#include "resolution/host_cache.h"
#include "resolution/modIP_DomainsAPI.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

namespace {

void ShowProgress(TargetLookup& lookup)
{
    lookup.txtDomain.setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    lookup.lblPing.setText(QString());
    lookup.txtIP.setText(QStringLiteral("(Please Wait...)"));
}

// What a lookup gave: nothing to probe; an answer, which goes on the
// clipboard; or a typed address without a name, probed all the same.
enum class Resolution { Failed, Answered, AddressWithoutName };

// An address was typed: its host name comes from the cache. Most routers and
// many hosts have none, and are probed at the address alone.
Resolution ResolveAddress(TargetLookup& lookup, const QString& typed)
{
    lookup.txtIP.setText(LookupCachedHostName(lookup.hostCache, typed, false));
    lookup.lblResult.setText(QStringLiteral("Host Name"));
    lookup.targetAddress = typed;
    if (lookup.txtIP.text() == kUnresolvedMarker) {
        lookup.txtIP.setText(QStringLiteral("(Unable to reverse lookup IP address)"));
        return Resolution::AddressWithoutName;
    }
    lookup.targetHostName = lookup.txtIP.text();
    return Resolution::Answered;
}

// The address a target is probed at, as text: an IPv4-mapped address
// (::ffff:a.b.c.d) stands for an IPv4 host, which no IPv6 socket can probe,
// so it is probed, and shown, as a.b.c.d; other IPv6 addresses canonical.
QString ProbedAddressText(const platform::Ipv6Address& address)
{
    if (const auto ipv4 = platform::MappedIpv4(address.bytes)) return AddressToDotted(*ipv4);
    return QString::fromStdString(platform::FormatIpv6(address));
}

// A name was typed: its first IPv4 address comes from the resolver, or its
// first IPv6 address when it has none.
Resolution ResolveName(TargetLookup& lookup, const QString& typed)
{
    QString address = HostToAddressText(typed, false);
    if (const auto ipv6 = platform::ParseIpv6Text(address.toStdString())) address = ProbedAddressText(*ipv6);
    lookup.txtIP.setText(address);
    lookup.lblResult.setText(QStringLiteral("IP Address"));
    if (lookup.txtIP.text() == kNoAddressText) {
        lookup.txtIP.setText(QStringLiteral("(Unable to resolve domain name)"));
        return Resolution::Failed;
    }
    lookup.targetAddress = lookup.txtIP.text();
    lookup.targetHostName = typed;
    return Resolution::Answered;
}

void EndLookup(TargetLookup& lookup)
{
    lookup.txtDomain.setEnabled(true);
    lookup.txtDomain.setFocus();
    QApplication::restoreOverrideCursor();
    lookup.statusPanel.setText(QStringLiteral("Idle"));
}

}  // namespace

bool ResolveTarget(TargetLookup& lookup)
{
    // The command goes on only once the target is stored; a failure after that
    // (the clipboard) does not stop it.
    Resolution resolved = Resolution::Failed;
    try {
        ShowProgress(lookup);
        platform::PumpEvents();
        lookup.targetAddress.clear();
        lookup.targetHostName.clear();
        lookup.statusPanel.setText(QStringLiteral("Resolving Host/IP"));
        platform::PumpEvents();
        const QString typed = lookup.txtDomain.text();
        if (IsDottedQuad(typed))
            resolved = ResolveAddress(lookup, typed);
        else if (const auto ipv6 = platform::ParseIpv6Text(platform::ToAnsi(typed).toStdString()))
            resolved = ResolveAddress(lookup, ProbedAddressText(*ipv6));
        else
            resolved = ResolveName(lookup, typed);
        if (resolved == Resolution::Answered) platform::PutTextOnClipboard(lookup.txtIP.text());
    } catch (const platform::RuntimeFailure& failure) {
        platform::ShowMessageBox(QStringLiteral("Error ") + QString::number(failure.number()) +
                                     QStringLiteral(": ") + failure.description(),
                                 platform::MessageIcon::Critical);
    }
    EndLookup(lookup);
    return resolved != Resolution::Failed;
}
