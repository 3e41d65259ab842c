/*
 * Answers IPv4 echo calls on Linux through one of three paths: a raw socket that sees whole IP
 * packets, a ping socket whose kernel owns the echo id, or the shared probe helper when
 * `OpenEchoSocket` marks the socket `viaHelper`. `IcmpCreateFile`, `IcmpSendEcho` and
 * `IcmpCloseHandle` go to `Service()`, which is the socket service unless a test installed a
 * scripted one. `SendEcho` builds the request and takes the send clocks. It waits in
 * `AwaitAnswer`, whose reader `ReadOne` matches each received message to the expected destination,
 * id and sequence. It then fills the caller's reply buffer. The open and echo failure texts are
 * shared statics that the IPv6 side sets as well.
 */
#include "platform/icmp.h"

#include "platform/blocking_step.h"
#include "platform/echo_socket.h"
#include "platform/error_queue.h"
#include "platform/packet.h"
#include "platform/probe_helper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

namespace icmp {

namespace {

// One message that answers the echo under way.
struct Answer {
    // For a reply this is the destination that answered; for an error it is the router or host
    // that reported it.
    uint32_t from = 0;
    uint32_t status = IP_SUCCESS;
    uint8_t ttl = 0;
    std::vector<uint8_t> data;  // the echoed data of a reply
    std::optional<timespec> receivedAt;  // kernel receive stamp, CLOCK_REALTIME
};

// What the echo under way is waiting for.
struct Expected {
    // All three come from the request just sent; an answer is taken only when it repeats them, so
    // a late answer to an earlier sequence is ignored.
    uint32_t destination;
    uint16_t id;
    uint16_t sequence;
};

// One text for the whole process, not per handle; a successful open anywhere clears it.
QString& OpenFailureText()
{
    static QString text;
    return text;
}

QString& EchoFailureText()
{
    static QString text;
    return text;
}

// Maps an ICMP type and code to the status an echo reply reports. For example, time exceeded with
// code 1 gives `IP_TTL_EXPIRED_REASSEM`; destination unreachable with code 4 (fragmentation
// needed) gives `IP_PACKET_TOO_BIG`; with code 13 it falls to host unreachable. Any type other
// than the three answer types gives `IP_GENERAL_FAILURE`.
uint32_t StatusOf(uint8_t type, uint8_t code)
{
    if (type == packet::kIcmpEchoReply) return IP_SUCCESS;
    if (type == packet::kIcmpTimeExceeded)
        return code == 0 ? IP_TTL_EXPIRED_TRANSIT : IP_TTL_EXPIRED_REASSEM;
    if (type != packet::kIcmpDestinationUnreachable) return IP_GENERAL_FAILURE;
    switch (code) {
    case 0: case 6: case 9: case 11: return IP_DEST_NET_UNREACHABLE;
    case 2: return IP_DEST_PROT_UNREACHABLE;
    case 3: return IP_DEST_PORT_UNREACHABLE;
    case 4: return IP_PACKET_TOO_BIG;
    default: return IP_DEST_HOST_UNREACHABLE;
    }
}

// Only these three types can answer an echo; anything else on a raw socket, such as another
// process's echo requests, is skipped.
bool IsAnswerType(uint8_t type)
{
    return type == packet::kIcmpEchoReply || type == packet::kIcmpTimeExceeded ||
           type == packet::kIcmpDestinationUnreachable;
}

// Written byte by byte so the reply record is little-endian whatever the host's byte order.
void WriteLe16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void WriteLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// Only the status field at offset 4 is set; the address, round trip and data of the buffer are
// left as they were.
void WriteFailure(void* replyBuffer, uint32_t status)
{
    WriteLe32(static_cast<uint8_t*>(replyBuffer) + 4, status);
}

// Layout written: address at 0, status at 4, round trip in milliseconds at 8, data length at 12,
// TTL at 20, the echoed data from `kEchoReplyHeaderSize` on.
void WriteReply(void* replyBuffer, uint32_t replySize, const Answer& answer, uint32_t roundTripMs)
{
    auto* area = static_cast<uint8_t*>(replyBuffer);
    // Zeroing the rest of the header first keeps bytes not written below from holding an earlier
    // reply's values.
    std::memset(area + 12, 0, kEchoReplyHeaderSize - 12);
    std::memcpy(area, &answer.from, 4);  // network order, as it came
    WriteLe32(area + 4, answer.status);
    WriteLe32(area + 8, roundTripMs);
    // The subtraction relies on `SendEcho` having refused any `replySize` below the header size,
    // so it cannot wrap; longer echoed data is cut to the space left.
    const size_t copied = std::min<size_t>(answer.data.size(), replySize - kEchoReplyHeaderSize);
    WriteLe16(area + 12, uint16_t(copied));
    area[20] = answer.ttl;
    if (copied) std::memcpy(area + kEchoReplyHeaderSize, answer.data.data(), copied);
}

// Control messages: the receive stamp, the TTL of a reply, the ICMP error of
// an error-queue entry.
struct Ancillary {
    std::optional<timespec> stamp;
    std::optional<uint8_t> ttl;
    std::optional<platform::QueuedIcmpError> error;
};

// A later control message of the same kind replaces an earlier one.
Ancillary ReadAncillary(msghdr& message)
{
    Ancillary result;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (const auto stamp = ReceiveStampIn(*c)) {
            result.stamp = stamp;
        } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL &&
                   c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int ttl;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            // The kernel gives the TTL as an int; only its low byte is kept.
            result.ttl = uint8_t(ttl);
        } else if (const auto error = platform::IcmpErrorIn(*c)) {
            result.error = error;
        }
    }
    return result;
}

// A raw socket hands out whole IP packets: replies carry our id and sequence,
// errors quote them along with the destination.
std::optional<Answer> MatchRawPacket(packet::Bytes bytes, const Expected& expected)
{
    const auto received = packet::ParseIcmpPacket(bytes);
    if (!received || !IsAnswerType(received->icmp.header.type)) return std::nullopt;
    const packet::IcmpMessage& icmp = received->icmp;
    // The TTL is the one in the IP header of whatever packet arrived, reply or error.
    Answer answer{received->ip.source, StatusOf(icmp.header.type, icmp.header.code),
                  received->ip.ttl, {}, std::nullopt};
    if (icmp.header.type == packet::kIcmpEchoReply) {
        // An echo reply must come from the destination itself with our id and sequence.
        if (received->ip.source != expected.destination || icmp.header.id != expected.id ||
            icmp.header.sequence != expected.sequence)
            return std::nullopt;
        answer.data.assign(icmp.body.begin(), icmp.body.end());
        return answer;
    }
    // An error may come from any router, so it is matched through the quoted header of our own
    // request instead of its sender.
    const auto& quoted = icmp.quoted;
    if (!quoted || quoted->protocol != packet::kProtocolIcmp ||
        quoted->destination != expected.destination || quoted->echoId != expected.id ||
        quoted->echoSequence != expected.sequence)
        return std::nullopt;
    return answer;
}

// A ping socket hands out the ICMP message of a reply (the kernel has matched
// the id already, whoever sent it); the sender is the message's source address.
std::optional<Answer> MatchPingReply(packet::Bytes bytes, uint32_t from, const Ancillary& ancillary,
                                     const Expected& expected)
{
    const auto header = packet::ParseIcmpHeader(bytes);
    // Only sender and sequence can be checked; the id was set by the kernel.
    if (!header || header->type != packet::kIcmpEchoReply || from != expected.destination ||
        header->sequence != expected.sequence)
        return std::nullopt;
    // The TTL comes from the `IP_TTL` control message that `Create` asked for; 0 when none came.
    Answer answer{from, IP_SUCCESS, ancillary.ttl.value_or(0), {}, std::nullopt};
    answer.data.assign(bytes.begin() + packet::kIcmpHeaderLength, bytes.end());
    return answer;
}

// An error-queue entry of a ping socket: the ICMP error in a control message,
// our own echo request (as sent) as the data, its destination as the name.
std::optional<Answer> MatchPingError(packet::Bytes bytes, uint32_t destination,
                                     const Ancillary& ancillary, const Expected& expected)
{
    // An error-queue entry without an ICMP error control message is not an answer.
    if (!ancillary.error) return std::nullopt;
    const auto sent = packet::ParseIcmpHeader(bytes);
    if (!sent || sent->type != packet::kIcmpEchoRequest || sent->sequence != expected.sequence ||
        destination != expected.destination)
        return std::nullopt;
    const uint32_t status = StatusOf(ancillary.error->type, ancillary.error->code);
    // The sender is the offender address from the control message, not the socket name, which is
    // our own destination.
    return Answer{ancillary.error->offender, status, 0, {}, std::nullopt};
}

std::optional<Answer> ReadOne(const EchoSocket& socket, bool errorQueue, const Expected& expected)
{
    // One message per call: data past 4096 bytes or control data past 512 bytes does not fit these
    // buffers.
    uint8_t data[4096];
    alignas(cmsghdr) uint8_t control[512];
    sockaddr_in name{};
    msghdr message;
    const std::optional<size_t> size = ReceiveOne(socket.fd, errorQueue, data, &name, sizeof name, control, message);
    if (!size) return std::nullopt;

    const packet::Bytes bytes(data, *size);
    const Ancillary ancillary = ReadAncillary(message);
    std::optional<Answer> answer;
    // A raw socket is matched from the packet alone; a ping socket needs the socket name and
    // control messages, and which of its two matchers applies depends on the queue read.
    if (socket.raw)
        answer = MatchRawPacket(bytes, expected);
    else if (errorQueue)
        answer = MatchPingError(bytes, name.sin_addr.s_addr, ancillary, expected);
    else
        answer = MatchPingReply(bytes, name.sin_addr.s_addr, ancillary, expected);
    // The kernel receive stamp, if any, goes with the answer so the round trip can be measured up
    // to arrival rather than up to this read.
    if (answer) answer->receivedAt = ancillary.stamp;
    return answer;
}

// One line: what is missing and the safe way to get it. The program itself
// is never given a right.
QString PermissionHint(const std::string& helperRefusal)
{
    const QString pingRange =
        QStringLiteral("allow ping sockets (sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\")");
    // "missing" is the refusal meaning no helper is installed; any other refusal text is shown to
    // the user inside the hint.
    if (helperRefusal == "missing")
        return QStringLiteral("ICMP not permitted: install the hopscan package (its helper sends echoes), or ") +
               pingRange;
    return QStringLiteral("ICMP not permitted: the helper hopscan-probe refused (%1); reinstall the hopscan "
                          "package, or ").arg(QString::fromStdString(helperRefusal)) + pingRange;
}

// An echo sent by the helper, its answer in the form the sockets give.
std::optional<Answer> AnswerOf(const probe_protocol::Answer& reply)
{
    using probe_protocol::Outcome;
    // `Timeout` and any other outcome give no answer; `SendThroughHelper` tells a timeout apart by
    // itself.
    switch (reply.outcome) {
    case Outcome::Reply:
        // For a reply `ttlOrCode` holds the TTL; for the error outcomes below it holds the ICMP
        // code.
        return Answer{reply.from, IP_SUCCESS, reply.ttlOrCode, reply.data, std::nullopt};
    case Outcome::Exceeded:
        return Answer{reply.from, StatusOf(packet::kIcmpTimeExceeded, reply.ttlOrCode), 0, {}, std::nullopt};
    case Outcome::Unreachable:
        return Answer{reply.from, StatusOf(packet::kIcmpDestinationUnreachable, reply.ttlOrCode), 0, {},
                      std::nullopt};
    default:
        return std::nullopt;
    }
}

// The same contract as `SendEcho`, with the helper sending the echo.
uint32_t SendThroughHelper(uint32_t destinationAddress, const void* requestData, uint16_t requestSize,
                           const IP_OPTION_INFORMATION* requestOptions, void* replyBuffer, uint32_t replySize,
                           uint32_t timeout)
{
    constexpr uint8_t kDefaultTtl = 64;
    if (requestSize > probe_protocol::kMaxPayload) {
        NoteNotSent(NotSent::TooLongForHelper);
        WriteFailure(replyBuffer, IP_GENERAL_FAILURE);
        return 0;
    }
    const auto* data = static_cast<const uint8_t*>(requestData);
    // A missing option block or a TTL of 0 both mean 64; the timeout is clamped, so 0 ms is sent
    // as 1 ms.
    const probe_protocol::EchoRequest request{
        0, destinationAddress, requestOptions && requestOptions->Ttl ? requestOptions->Ttl : kDefaultTtl,
        std::clamp<uint32_t>(timeout, 1, probe_protocol::kMaxTimeoutMs), {data, data + requestSize}, std::nullopt};
    const auto reply = probe_helper::Shared().Echo(request);
    const auto answer = reply ? AnswerOf(*reply) : std::nullopt;
    if (!answer) {
        const bool timedOut = reply && reply->outcome == probe_protocol::Outcome::Timeout;
        // Only failures that are not plain timeouts leave a reason behind for the user.
        if (!timedOut) NoteHelperFailure(reply);
        WriteFailure(replyBuffer, timedOut ? IP_REQ_TIMED_OUT : IP_GENERAL_FAILURE);
        return 0;
    }
    // Microseconds are truncated to whole milliseconds: 1,999 µs is reported as 1 ms.
    WriteReply(replyBuffer, replySize, *answer, reply->microseconds / 1000);
    return 1;
}

class SocketEchoService final : public EchoService {
public:
    HANDLE Create() override
    {
        EchoSocket socket = OpenEchoSocket(AF_INET, IPPROTO_ICMP);
        // A helper-backed handle has no socket of its own to set options on.
        if (socket.viaHelper) return Keep(socket);
        if (socket.fd < 0) {
            NoteOpenFailure(errno);
            return 0;
        }
        // Asks for a kernel receive stamp on each message, which `ReadAncillary` picks up.
        SetOption(socket.fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
        if (!socket.raw) {
            // A ping socket sees neither IP headers nor ICMP errors on its own, so errors are
            // routed to the error queue and the TTL is given as a control message.
            SetOption(socket.fd, SOL_IP, IP_RECVERR, 1);
            SetOption(socket.fd, SOL_IP, IP_RECVTTL, 1);
        }
        return Keep(socket);
    }

    uint32_t SendEcho(HANDLE handle, uint32_t destinationAddress, const void* requestData,
                      uint16_t requestSize, const IP_OPTION_INFORMATION* requestOptions,
                      void* replyBuffer, uint32_t replySize, uint32_t timeout) override
    {
        // With no usable buffer there is no status field to write, so this refusal leaves no
        // status.
        if (!replyBuffer || replySize < kEchoReplyHeaderSize + requestSize + kReplyAreaSlack) return 0;
        const auto found = sockets_.find(handle);
        // A size with no data is refused; size 0 with a null pointer sends an empty payload.
        if (found == sockets_.end() || (requestSize && !requestData)) {
            NoteNotSent(NotSent::NoSuchHandleOrData);
            WriteFailure(replyBuffer, IP_GENERAL_FAILURE);
            return 0;
        }
        EchoSocket& socket = found->second;
        if (socket.viaHelper)
            return SendThroughHelper(destinationAddress, requestData, requestSize, requestOptions, replyBuffer,
                                     replySize, timeout);
        // The sequence is advanced before each send and wraps at 16 bits, so each echo on a handle
        // expects a new number.
        const Expected expected{destinationAddress, socket.id, ++socket.sequence};

        const bool ttlGiven = requestOptions && requestOptions->Ttl;
        // Both options stay on the socket, so they are set on every send; without that, one echo's
        // TTL or TOS would carry over to the next. -1 asks the kernel for its default TTL.
        SetOption(socket.fd, SOL_IP, IP_TTL, ttlGiven ? requestOptions->Ttl : -1);
        SetOption(socket.fd, SOL_IP, IP_TOS, requestOptions ? requestOptions->Tos : 0);
        // Ping sockets get id 0, since the kernel puts in its own id.
        const auto request = packet::BuildEchoRequest(
            socket.raw ? socket.id : 0, expected.sequence,
            {static_cast<const uint8_t*>(requestData), requestSize});

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destinationAddress;
        // The clocks are read before the send so the round trip covers the whole send.
        const SendTimes sent = ReadClocksAtSend();
        if (platform::SendPastQueuedErrors(socket.fd, request.data(), request.size(),
                                           reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            NoteSendFailure(errno);
            WriteFailure(replyBuffer, IP_GENERAL_FAILURE);
            return 0;
        }
        const auto answer = AwaitAnswer<Answer>(
            socket.fd, sent, timeout, [&](bool errorQueue) { return ReadOne(socket, errorQueue, expected); });
        // Every way of getting no matching answer in time is reported as a timeout.
        if (!answer) {
            WriteFailure(replyBuffer, IP_REQ_TIMED_OUT);
            return 0;
        }
        WriteReply(replyBuffer, replySize, *answer, RoundTripSince(sent, answer->receivedAt));
        return 1;
    }

    bool Close(HANDLE handle) override
    {
        const auto found = sockets_.find(handle);
        if (found == sockets_.end()) return false;
        // Helper-backed handles may hold no descriptor, so only a real one is closed.
        if (found->second.fd >= 0) ::close(found->second.fd);
        sockets_.erase(found);
        return true;
    }

private:
    HANDLE Keep(EchoSocket& socket)
    {
        // Handles start at 1 and only grow, so 0 stays free to mean failure and a closed handle is
        // never reused.
        const HANDLE handle = nextHandle_++;
        // The id mixes the process and the handle so raw sockets of different processes or handles
        // tell their replies apart; for example pid 1000 and handle 1 give 31,001, truncated to 16
        // bits.
        socket.id = uint16_t(getpid() * 31 + handle);
        sockets_[handle] = socket;
        OpenFailureText().clear();
        return handle;
    }

    std::map<HANDLE, EchoSocket> sockets_;
    HANDLE nextHandle_ = 1;
};

SocketEchoService& RealService()
{
    static SocketEchoService service;
    return service;
}

// When set, every IPv4 echo call goes to it instead of the sockets.
EchoService* scriptedService = nullptr;

EchoService& Service()
{
    return scriptedService ? *scriptedService : RealService();
}

}  // namespace

HANDLE IcmpCreateFile()
{
    const HANDLE handle = Service().Create();
    // Every refusal leaves a reason for the user, whichever service refused.
    if (handle != 0) OpenFailureText().clear();
    else if (OpenFailureText().isEmpty()) OpenFailureText() = QStringLiteral("No ICMP handle could be opened");
    return handle;
}

uint32_t IcmpSendEcho(HANDLE handle, uint32_t destinationAddress, const void* requestData,
                      uint16_t requestSize, const IP_OPTION_INFORMATION* requestOptions,
                      void* replyBuffer, uint32_t replySize, uint32_t timeout)
{
    // Cleared before each echo so `LastEchoFailure` only ever describes the latest one.
    NoteEchoFailure({});
    return Service().SendEcho(handle, destinationAddress, requestData, requestSize, requestOptions,
                              replyBuffer, replySize, timeout);
}

bool IcmpCloseHandle(HANDLE handle)
{
    return Service().Close(handle);
}

QString LastOpenFailure()
{
    return OpenFailureText();
}

QString LastEchoFailure()
{
    return EchoFailureText();
}

void NoteEchoFailure(const QString& reason)
{
    EchoFailureText() = reason;
}

void NoteOpenFailure(int error)
{
    // 0 clears the text; a permission error gets the hint on the helper and ping sockets; any
    // other error shows the system's own message.
    if (error == 0)
        OpenFailureText().clear();
    else if (error == EPERM || error == EACCES)
        OpenFailureText() = PermissionHint(probe_helper::Shared().Refusal());
    else
        OpenFailureText() = QStringLiteral("ICMP socket: ") + QString::fromLocal8Bit(std::strerror(error));
}

void SetEchoServiceForTest(EchoService* service)
{
    // Passing nullptr brings back the socket service.
    platform::NoteScriptedSeam(platform::Seam::Echoes, service != nullptr);
    scriptedService = service;
}

}  // namespace icmp
