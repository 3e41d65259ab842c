#include "resolution/modIP_DomainsAPI.h"

#include "platform/blocking_step.h"
#include "platform/net/ipv6_text.h"
#include "platform/messages.h"
#include "platform/runtime.h"
#include "platform/net/winsock.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <exception>

namespace {

// Ends the session a lookup started: when the caller did not ask to keep it,
// and always when a run-time failure leaves the lookup early, since the caller
// then never learns that a session is open. Local to the lookup, so it holds
// whichever thread runs it.
class LookupSession {
public:
    explicit LookupSession(bool keep) : keep_(keep), failuresAtStart_(std::uncaught_exceptions()) {}
    ~LookupSession()
    {
        if (!keep_ || std::uncaught_exceptions() > failuresAtStart_) EndWinsockSession();
    }
    LookupSession(const LookupSession&) = delete;
    LookupSession& operator=(const LookupSession&) = delete;

private:
    bool keep_;
    int failuresAtStart_;
};

}  // namespace


bool StartWinsockSession()
{
    winsock::WSADATA data{};
    return winsock::WSAStartup(winsock::kVersion11, &data) == 0;
}

void EndWinsockSession()
{
    if (winsock::WSACleanup() != 0)
        platform::ShowMessageBox(QStringLiteral("Windows Sockets error occurred during Cleanup."),
                                 platform::MessageIcon::Exclamation);
}

namespace {

// The sockets layer's host record belongs to the thread that looked it up (the
// blocking step's worker): it is read there, and only what it says comes back.
std::optional<uint32_t> FirstAddressOf(const QByteArray& name)
{
    return platform::RunBlocking([&]() -> std::optional<uint32_t> {
        const winsock::hostent* host = winsock::gethostbyname(name.constData());
        if (!host || !host->h_addr_list || !host->h_addr_list[0]) return std::nullopt;
        uint32_t address = 0;
        std::memcpy(&address, host->h_addr_list[0], sizeof address);
        return address;
    });
}

std::optional<std::string> NameOfAddress(const void* address, int length, int16_t family)
{
    return platform::RunBlocking([&]() -> std::optional<std::string> {
        const winsock::hostent* host = winsock::gethostbyaddr(static_cast<const char*>(address), length, family);
        if (!host || !host->h_name) return std::nullopt;
        return std::string(host->h_name);
    });
}

}  // namespace

uint32_t LookupHostAddress(const QString& hostName, const bool& keepSession)
{
    if (!StartWinsockSession()) return 0;
    const LookupSession session(keepSession);
    return FirstAddressOf(platform::ToAnsi(hostName)).value_or(0);
}

QString HostToDottedAddress(const QString& hostName, const bool& keepSession)
{
    return AddressToDotted(LookupHostAddress(hostName, keepSession));
}

QString HostToAddressText(const QString& hostName, const bool& keepSession)
{
    const QByteArray name = platform::ToAnsi(hostName);
    if (const auto typed = platform::ParseIpv6Text(name.toStdString())) {
        // Sessions balance as for a lookup: one is left open when asked to keep it.
        if (keepSession && !StartWinsockSession()) return kNoAddressText;
        return QString::fromStdString(platform::FormatIpv6(*typed));
    }
    if (!StartWinsockSession()) return kNoAddressText;
    const LookupSession session(keepSession);
    if (const std::optional<uint32_t> address = FirstAddressOf(name)) return AddressToDotted(*address);
    const auto ipv6 = platform::RunBlocking([&] { return winsock::Ipv6AddressesOf(name.constData()); });
    if (ipv6.empty()) return kNoAddressText;
    return QString::fromStdString(platform::FormatIpv6(ipv6.front()));
}

QString AddressToDotted(const uint32_t& address)
{
    return CopyAnsiString(winsock::inet_ntoa(address));
}

QString CopyAnsiString(const char* ansi)
{
    if (!ansi) return QString();
    return platform::FromAnsi(QByteArray(ansi, int(std::strlen(ansi))));
}

QString ReverseLookupHost(const QString& addressText, const bool& keepSession)
{
    if (!StartWinsockSession()) {
        platform::ShowMessageBox(QStringLiteral("Sockets failed to initialize."),
                                 platform::MessageIcon::None);
        return QString();
    }
    const LookupSession session(keepSession);
    const QByteArray text = platform::ToAnsi(addressText);
    const uint32_t address = winsock::inet_addr(text.constData());
    std::optional<std::string> name;
    if (const auto ipv6 = platform::ParseIpv6Text(text.toStdString())) {
        name = NameOfAddress(ipv6->bytes.data(), 16, winsock::kAfInet6);
    } else if (address == winsock::kInaddrNone) {
        platform::ShowMessageBox(QStringLiteral("String passed is an invalid IP."),
                                 platform::MessageIcon::None);
        return QString();
    } else {
        name = NameOfAddress(&address, 4, winsock::kAfInet);
    }
    return name ? CopyAnsiString(name->c_str()) : kUnresolvedMarker;
}

bool IsDottedQuad(const QString& text)
{
    const QByteArray ansi = platform::ToAnsi(text);
    if (ansi.count('.') != 3) return false;
    return std::all_of(ansi.begin(), ansi.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}
