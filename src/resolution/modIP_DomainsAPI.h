#pragma once
// Name and address services over the sockets layer. Each lookup opens its own
// session; keepSession false ends it before returning, true leaves it open for
// the caller to end with EndWinsockSession.

#include <QString>
#include <cstdint>

bool StartWinsockSession();
void EndWinsockSession();

// IPv4 address in network byte order; 0 when the name does not resolve.
uint32_t LookupHostAddress(const QString& hostName, const bool& keepSession);
// Dotted text of the name's first address; "0.0.0.0" on failure.
QString HostToDottedAddress(const QString& hostName, const bool& keepSession);
// The address a probe goes to: the dotted text of the name's first IPv4
// address when it has one, else the canonical text of its first IPv6 address,
// else "0.0.0.0". An IPv6 address typed as the name comes back canonical.
QString HostToAddressText(const QString& hostName, const bool& keepSession);
// Dotted text of an address in network byte order.
QString AddressToDotted(const uint32_t& address);
// A NUL-terminated ANSI string from platform memory; empty for a null pointer.
QString CopyAnsiString(const char* ansi);
// Host name of a dotted or IPv6 address; "*" when it has none, empty when the text is
// no valid address or no session starts.
QString ReverseLookupHost(const QString& addressText, const bool& keepSession);

// True when the text has the form of a dotted IPv4 address: exactly three dots
// and nothing but digits between them (empty pieces and any length pass).
bool IsDottedQuad(const QString& text);

inline const QString kUnresolvedMarker = QStringLiteral("*");
inline const QString kNoAddressText = QStringLiteral("0.0.0.0");
