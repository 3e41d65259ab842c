/*
 * Gives the Winsock 1.1 session calls and name lookups on top of getaddrinfo and getnameinfo. One
 * process-wide LayerState holds the session count, the refusal flag for WSAStartup and an optional
 * scripted NameService; every lookup goes through names(), which falls back to the resolver when
 * no service is set. gethostbyname and gethostbyaddr copy their results into a per-thread
 * HostRecord and hand out its hostent, so a record stays valid until the next lookup on the same
 * thread.
 */
#include "platform/net/winsock.h"

#include "platform/blocking_step.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace winsock {

namespace {

class ResolverNameService final : public NameService {
public:
    std::vector<uint32_t> AddressesOf(const std::string& name) override
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
        addrinfo* list = nullptr;
        std::vector<uint32_t> addresses;
        // A failed lookup answers an empty list, which gethostbyname turns into nullptr.
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return addresses;
        for (addrinfo* entry = list; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
            // s_addr is kept as it stands, in network byte order.
            addresses.push_back(reinterpret_cast<::sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        }
        ::freeaddrinfo(list);
        return addresses;
    }

    std::optional<std::string> NameOf(uint32_t address) override
    {
        ::sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_addr.s_addr = address;
        char name[NI_MAXHOST] = {};
        // NI_NAMEREQD makes getnameinfo fail instead of writing the address as numeric text, so an
        // address without a name gives nothing.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress, name,
                          sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
            return std::nullopt;
        return std::string(name);
    }

    std::vector<std::array<uint8_t, 16>> Ipv6AddressesOf(const std::string& name) override
    {
        addrinfo hints{};
        hints.ai_family = AF_INET6;  // AAAA records only: no IPv4-mapped stand-ins
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        std::vector<std::array<uint8_t, 16>> addresses;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return addresses;
        for (addrinfo* entry = list; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET6 || !entry->ai_addr) continue;
            std::array<uint8_t, 16> address;
            std::memcpy(address.data(), &reinterpret_cast<::sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
            addresses.push_back(address);
        }
        ::freeaddrinfo(list);
        return addresses;
    }

    std::optional<std::string> NameOfIpv6(const std::array<uint8_t, 16>& address) override
    {
        ::sockaddr_in6 socketAddress{};
        socketAddress.sin6_family = AF_INET6;
        std::memcpy(&socketAddress.sin6_addr, address.data(), 16);
        char name[NI_MAXHOST] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress, name,
                          sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
            return std::nullopt;
        return std::string(name);
    }
};

struct LayerState {
    std::atomic<int> sessions = 0;  // lookups may run on any thread
    bool startupRefused = false;
    // Not owned: a scripted service must outlive its use until SetNameService(nullptr) restores
    // the resolver.
    NameService* names = nullptr;
    ResolverNameService resolver;
};

LayerState& layer()
{
    // Built on first use.
    static LayerState state;
    return state;
}

NameService& names()
{
    return layer().names ? *layer().names : layer().resolver;
}

// Storage behind the host record the lookups hand out, one per thread as the
// platform keeps it: name lookups run on several threads at once.
struct HostRecord {
    std::string name;
    std::vector<uint32_t> addresses;
    std::vector<char*> addressPointers;
    char* noAliases[1] = {nullptr};
    hostent entry{};

    // Overwrites whatever record the thread held before, so earlier hostent pointers from this
    // thread now show the new lookup.
    hostent* fill(std::string officialName, std::vector<uint32_t> addressList)
    {
        name = std::move(officialName);
        addresses = std::move(addressList);
        addressPointers.clear();
        // The pointers are taken after the moves, into vectors the record owns; the list ends with
        // a null pointer as hostent requires, and the alias list is empty.
        for (uint32_t& a : addresses) addressPointers.push_back(reinterpret_cast<char*>(&a));
        addressPointers.push_back(nullptr);
        entry = hostent{name.data(), noAliases, kAfInet, 4, addressPointers.data()};
        return &entry;
    }
};

HostRecord& hostRecord()
{
    thread_local HostRecord record;
    return record;
}

}  // namespace

int WSAStartup(uint16_t versionRequested, WSADATA* data)
{
    constexpr int kVersionNotSupported = 10092;
    constexpr int kSystemNotReady = 10091;
    if (layer().startupRefused) return kSystemNotReady;
    // The low byte is the major version: 0x0101 and 0x0202 are accepted, 0x0000 refused; the
    // version granted is always 1.1.
    if ((versionRequested & 0xFF) < 1) return kVersionNotSupported;
    if (data) {
        *data = WSADATA{};
        data->wVersion = kVersion11;
        data->wHighVersion = kVersion11;
        std::strcpy(data->szDescription, "Hopscan sockets layer");
        std::strcpy(data->szSystemStatus, "Running");
    }
    // Only a successful start is counted, so a refused one needs no WSACleanup.
    ++layer().sessions;
    return 0;
}

int WSACleanup()
{
    constexpr int kNotInitialised = 10093;
    int open = layer().sessions.load();
    // On failure compare_exchange_weak reloads open, so concurrent calls retry with the fresh
    // count and it never drops below zero.
    do {
        if (open == 0) return kNotInitialised;
    } while (!layer().sessions.compare_exchange_weak(open, open - 1));
    return 0;
}

hostent* gethostbyname(const char* name)
{
    if (!name) return nullptr;
    std::vector<uint32_t> addresses = names().AddressesOf(name);
    // No addresses gives nullptr rather than a record with an empty list.
    if (addresses.empty()) return nullptr;
    return hostRecord().fill(name, std::move(addresses));
}

hostent* gethostbyaddr(const char* address, int length, int family)
{
    // A 16-byte IPv6 address gets a record with its name and no addresses.
    if (address && length == 16 && family == kAfInet6) {
        std::array<uint8_t, 16> value;
        std::memcpy(value.data(), address, 16);
        std::optional<std::string> name = names().NameOfIpv6(value);
        return name ? hostRecord().fill(*name, {}) : nullptr;
    }
    if (!address || length != 4 || family != kAfInet) return nullptr;
    uint32_t value;
    std::memcpy(&value, address, 4);
    std::optional<std::string> name = names().NameOf(value);
    if (!name) return nullptr;
    return hostRecord().fill(*name, {value});
}

std::vector<std::array<uint8_t, 16>> Ipv6AddressesOf(const char* name)
{
    if (!name) return {};
    return names().Ipv6AddressesOf(name);
}

// The defaults let a service that knows only IPv4 leave the IPv6 lookups out.
std::vector<std::array<uint8_t, 16>> NameService::Ipv6AddressesOf(const std::string&)
{
    return {};
}

std::optional<std::string> NameService::NameOfIpv6(const std::array<uint8_t, 16>&)
{
    return std::nullopt;
}

uint32_t inet_addr(const char* text)
{
    if (!text) return kInaddrNone;
    ::in_addr parsed{};
    // inet_aton takes the same forms as the classic inet_addr (a.b.c.d, a.b.c, hex, octal).
    if (::inet_aton(text, &parsed) == 0) return kInaddrNone;
    return parsed.s_addr;
}

char* inet_ntoa(uint32_t address)
{
    static char text[16];
    // The bytes lie in network order in memory, so the first one printed is the first octet of the
    // address.
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

void SetNameService(NameService* service)
{
    platform::NoteScriptedSeam(platform::Seam::Names, service != nullptr);
    layer().names = service;
}

void SetStartupRefused(bool refused)
{
    // Only WSAStartup reads this flag; sessions already open stay open.
    layer().startupRefused = refused;
}

int SessionCount()
{
    return layer().sessions;
}

}  // namespace winsock
