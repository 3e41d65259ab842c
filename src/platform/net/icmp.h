#pragma once
// The ICMP echo library the program was written against (IcmpCreateFile,
// IcmpSendEcho, IcmpCloseHandle), on Linux sockets: a ping socket where the
// ping group range allows it, else the privileged helper hopscan-probe, else
// a raw ICMP socket where the process has the right, else no handle and a
// reason to show the user.

#include <QString>
#include <cstdint>

namespace icmp {

// 0 is no handle.
using HANDLE = uint32_t;

// Status of a reply.
constexpr uint32_t IP_SUCCESS = 0;
constexpr uint32_t IP_BUF_TOO_SMALL = 11001;
constexpr uint32_t IP_DEST_NET_UNREACHABLE = 11002;
constexpr uint32_t IP_DEST_HOST_UNREACHABLE = 11003;
constexpr uint32_t IP_DEST_PROT_UNREACHABLE = 11004;
constexpr uint32_t IP_DEST_PORT_UNREACHABLE = 11005;
constexpr uint32_t IP_PACKET_TOO_BIG = 11009;
constexpr uint32_t IP_REQ_TIMED_OUT = 11010;
constexpr uint32_t IP_TTL_EXPIRED_TRANSIT = 11013;
constexpr uint32_t IP_TTL_EXPIRED_REASSEM = 11014;
constexpr uint32_t IP_GENERAL_FAILURE = 11050;

// Request options in their 32-bit layout (8 bytes); only Ttl and Tos are used.
struct IP_OPTION_INFORMATION {
    uint8_t Ttl = 0;  // 0: the system's default
    uint8_t Tos = 0;
    uint8_t Flags = 0;
    uint8_t OptionsSize = 0;
    uint32_t OptionsData = 0;  // a 32-bit pointer slot; never followed here
};
static_assert(sizeof(IP_OPTION_INFORMATION) == 8);

// The reply structure at the start of a reply area, 32-bit layout,
// little-endian: Address (network order) 0, Status 4, RoundTripTime 8 (ms),
// DataSize 12, Reserved 14, Data 16 (pointer slot, written 0), Options 20..27.
// The echoed data follows at offset 28.
constexpr uint32_t kEchoReplyHeaderSize = 28;
// Room a reply area needs beyond the header and the request data: an ICMP
// error message's own header.
constexpr uint32_t kReplyAreaSlack = 8;

HANDLE IcmpCreateFile();

// Sends one echo request to `destinationAddress` (network order) and waits up
// to `timeout` ms for the answer to it: an echo reply, a time-exceeded or a
// destination-unreachable message. Returns the number of replies written (1)
// into `replyBuffer`, or 0. On 0 nothing but Status is written: the failure
// (IP_REQ_TIMED_OUT: nothing answered in time; IP_GENERAL_FAILURE: the echo
// could not be sent, LastEchoFailure() says why), unless the area is smaller
// than header + request data + 8 bytes, which leaves it untouched.
uint32_t IcmpSendEcho(HANDLE handle, uint32_t destinationAddress, const void* requestData,
                      uint16_t requestSize, const IP_OPTION_INFORMATION* requestOptions,
                      void* replyBuffer, uint32_t replySize, uint32_t timeout);

bool IcmpCloseHandle(HANDLE handle);

// Why the last IcmpCreateFile returned 0, as one line for the user (what is
// missing and the safe fix); empty when it did not fail.
QString LastOpenFailure();
// Records why a socket of this library could not be opened (an errno value;
// 0 when it opened), for LastOpenFailure.
void NoteOpenFailure(int error);

// Why the last echo that ended IP_GENERAL_FAILURE could not be sent, as one
// line for the user ("Could not send the echo: No route to host."); each
// echo clears it first.
QString LastEchoFailure();
// Records that reason, for LastEchoFailure.
void NoteEchoFailure(const QString& reason);

// The seam behind the three calls above, for tests that script the answers.
class EchoService {
public:
    virtual ~EchoService() = default;
    virtual HANDLE Create() = 0;
    virtual uint32_t SendEcho(HANDLE handle, uint32_t destinationAddress, const void* requestData,
                              uint16_t requestSize, const IP_OPTION_INFORMATION* requestOptions,
                              void* replyBuffer, uint32_t replySize, uint32_t timeout) = 0;
    virtual bool Close(HANDLE handle) = 0;
};

// nullptr puts the sockets back.
void SetEchoServiceForTest(EchoService* service);

}  // namespace icmp
