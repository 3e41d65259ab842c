#pragma once
// The sockets layer the program was written against (Winsock 1.1), built on
// the C library. Everything lives in namespace winsock so that nothing clashes
// with the C library's functions of the same names.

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

// ---- Sockets ----
// Handles are the layer's own numbers. A datagram socket (SOCK_DGRAM, UDP) is a
// real UDP socket with IP_RECVERR set, so the kernel queues on it the ICMP errors
// its datagrams provoke. A raw ICMP socket (SOCK_RAW, IPPROTO_ICMP) is a listener
// that needs no privilege: recvfrom hands out those queued errors, from every UDP
// socket of this layer, as a raw socket shows an ICMP message: IPv4 header, then
// the ICMP error with the quoted IPv4 and UDP headers of the datagram; the
// source record holds the ICMP message's sender. sendto first drops the errors
// already queued on its socket: they answer earlier datagrams.

using SOCKET = uint32_t;
constexpr SOCKET kInvalidSocket = ~SOCKET(0);
constexpr int kSocketError = -1;

constexpr int kSockDgram = 2;
constexpr int kSockRaw = 3;
constexpr int kIpprotoIp = 0;
constexpr int kIpprotoIcmp = 1;
constexpr int kIpprotoUdp = 17;
constexpr int kIpprotoIpv6 = 41;
constexpr int kIpprotoIcmpv6 = 58;
constexpr int kSolSocket = 0xFFFF;
// Receive timeout, given as a 32-bit count of milliseconds; 0 waits for ever.
constexpr int kSoRcvtimeo = 0x1006;
// Time-to-live of outgoing datagrams, a 32-bit value (option 7 in Winsock 1.1).
constexpr int kIpTtl = 7;
// Hop limit of outgoing IPv6 datagrams (level kIpprotoIpv6), a 32-bit value.
constexpr int kIpv6UnicastHops = 4;
constexpr uint32_t kInaddrAny = 0;

struct in_addr {
    uint32_t s_addr;  // network byte order
};

struct sockaddr_in {
    int16_t sin_family;
    uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "the 16-byte IPv4 socket address record");

struct in6_addr {
    std::array<uint8_t, 16> Byte;  // as on the wire
};

struct sockaddr_in6 {
    int16_t sin6_family;
    uint16_t sin6_port;  // network byte order
    uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    uint32_t sin6_scope_id;  // interface index of a link-local address
};
static_assert(sizeof(sockaddr_in6) == 28, "the 28-byte IPv6 socket address record");

uint16_t htons(uint16_t hostShort);

// The socket calls. Failures give kInvalidSocket or kSocketError. recvfrom on a
// listener waits at most its receive timeout and then fails; a message longer
// than the buffer is cut to fit and the count of bytes written is returned.
SOCKET socket(int af, int type, int protocol);
int setsockopt(SOCKET s, int level, int optionName, const char* optionValue, int optionLength);
int bind(SOCKET s, const sockaddr_in* name, int nameLength);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to, int toLength);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from, int* fromLength);
int getsockname(SOCKET s, sockaddr_in* name, int* nameLength);
int closesocket(SOCKET s);

// IPv6 sockets (af kAfInet6) work as their IPv4 counterparts: a UDP socket with
// IPV6_RECVERR, and a listener (SOCK_RAW, IPPROTO_ICMPV6) that hands out the
// errors queued on this layer's IPv6 UDP sockets as a raw ICMPv6 socket shows
// an ICMPv6 message: no IP header, the ICMPv6 error quoting the IPv6 and UDP
// headers of the datagram; the source record holds the message's sender.
int bind(SOCKET s, const sockaddr_in6* name, int nameLength);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in6* to, int toLength);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in6* from, int* fromLength);
int getsockname(SOCKET s, sockaddr_in6* name, int* nameLength);

// Seam for the socket calls: the real one is the layer described above.
class SocketService {
public:
    virtual ~SocketService() = default;
    virtual SOCKET socket(int af, int type, int protocol) = 0;
    virtual int setsockopt(SOCKET s, int level, int optionName, const char* optionValue,
                           int optionLength) = 0;
    virtual int bind(SOCKET s, const sockaddr_in* name, int nameLength) = 0;
    virtual int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to,
                       int toLength) = 0;
    virtual int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from,
                         int* fromLength) = 0;
    virtual int getsockname(SOCKET s, sockaddr_in* name, int* nameLength) = 0;
    virtual int closesocket(SOCKET s) = 0;
    // IPv6 records; a service without IPv6 fails them.
    virtual int bind6(SOCKET s, const sockaddr_in6* name, int nameLength);
    virtual int sendto6(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in6* to,
                        int toLength);
    virtual int recvfrom6(SOCKET s, char* buffer, int length, int flags, sockaddr_in6* from,
                          int* fromLength);
    virtual int getsockname6(SOCKET s, sockaddr_in6* name, int* nameLength);
};

// Why the last socket call failed, as the C library's errno value (ENETUNREACH,
// ...); the socket calls set it when they fail with a system error. One value
// for the process: read it on the thread that waited for the call.
int WSAGetLastError();
void WSASetLastError(int error);

// Test hook: a scripted socket service; nullptr restores the real one.
void SetSocketService(SocketService* service);

}  // namespace winsock
