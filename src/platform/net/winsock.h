#pragma once
// The name lookups of the sockets layer the program was written against
// (Winsock 1.1), built on the C library. Everything lives in namespace winsock so
// that nothing clashes with the C library's functions of the same names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winsock {

constexpr uint16_t kVersion11 = 0x0101;
constexpr int16_t kAfInet = 2;
constexpr int16_t kAfInet6 = 23;
// inet_addr's answer for a text it does not accept (also 255.255.255.255).
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

struct WSADATA {
    uint16_t wVersion = 0;
    uint16_t wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
    uint16_t iMaxSockets = 0;
    uint16_t iMaxUdpDg = 0;
    char* lpVendorInfo = nullptr;
};

// A host record as the lookups hand it out: valid until the next lookup on the same thread.
struct hostent {
    char* h_name;
    char** h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list;
};

// Starts a session; 0 on success. Sessions nest and are counted here.
int WSAStartup(uint16_t versionRequested, WSADATA* data);
// Ends one session; non-zero when no session is open.
int WSACleanup();

hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* address, int length, int family);
// Dotted text to an address in network byte order; kInaddrNone when not accepted.
uint32_t inet_addr(const char* text);
// Address in network byte order to dotted text, in a buffer reused by the next call.
char* inet_ntoa(uint32_t address);

// Seam for name lookups: the real one asks the C library's resolver.
class NameService {
public:
    virtual ~NameService() = default;
    // IPv4 addresses of a name, in network byte order, in the resolver's order.
    virtual std::vector<uint32_t> AddressesOf(const std::string& name) = 0;
    // Official name of an address in network byte order; nothing when it has none.
    virtual std::optional<std::string> NameOf(uint32_t address) = 0;
    // The same for IPv6 addresses (16 bytes as on the wire); none unless a
    // service knows some.
    virtual std::vector<std::array<uint8_t, 16>> Ipv6AddressesOf(const std::string& name);
    virtual std::optional<std::string> NameOfIpv6(const std::array<uint8_t, 16>& address);
};

// The IPv6 addresses of a name (AAAA records), in the resolver's order.
std::vector<std::array<uint8_t, 16>> Ipv6AddressesOf(const char* name);

// Test hooks: a scripted name service (nullptr restores the resolver), a
// start-up that the layer refuses, and the session count.
void SetNameService(NameService* service);
void SetStartupRefused(bool refused);
int SessionCount();

}  // namespace winsock
