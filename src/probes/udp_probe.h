#pragma once
// One UDP probe: a datagram to port 33434 of a host, timed until the ICMP error
// that answers it comes back, and the socket pair that the probe and the UDP
// trace set up for it.

#include "tracing/probe_network.h"
#include "tracing/udp_probe_identity.h"
#include "platform/net/winsock.h"
#include "probes/probe_flags.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// The result when nothing answered within the listener's receive timeout.
constexpr float NoResponseTime = 9999.0f;
// The result when no probe was made: the host has no address, or the sockets
// could not be set up.
constexpr float ProbeNotMadeTime = -1.0f;

constexpr uint16_t kProbePort = tracing::kUdpProbePort;
constexpr int32_t kProbeReceiveTimeoutMs = 300;

// A UDP sender with a time-to-live and an ICMP listener, both with the 300 ms
// receive timeout.
struct ProbeSocketPair {
    winsock::SOCKET sender = winsock::kInvalidSocket;
    winsock::SOCKET listener = winsock::kInvalidSocket;
};

// Makes the sender, then the listener, of the address family (kAfInet or
// kAfInet6; the time-to-live is the IPv6 hop limit). On a failure every socket
// already made is closed, LastProbeFailure() says which step failed, and false
// is returned.
bool OpenProbeSocketPair(ProbeSocketPair& pair, int32_t timeToLive, int16_t family = winsock::kAfInet);
// Closes the listener, then the sender.
void CloseProbeSocketPair(ProbeSocketPair& pair);

// The destination record of a probe to a 32-bit address in network byte order.
winsock::sockaddr_in ProbeDestination(uint32_t address);
// The same for an IPv6 address given as text; nothing when it is none, or
// when it is IPv4-mapped (::ffff:a.b.c.d), which no IPv6 socket can probe.
std::optional<winsock::sockaddr_in6> ProbeDestination6(const QString& addressText);
// The IPv4 destination an IPv4-mapped address given as text stands for.
std::optional<winsock::sockaddr_in> MappedProbeDestination(const QString& addressText);

struct ProbeOutcome {
    bool answered = false;
    double elapsedSeconds = 0;  // from the send to the answer, or to the end of the wait
    int sendError = 0;  // the errno of a datagram that could not be sent (no wait then); 0 when it left
};

using tracing::SendFailureText;

// Sends payload from the pair's sender to destination and waits, at most 300 ms,
// for a time-exceeded or destination-unreachable message that quotes this very
// datagram. Other ICMP messages are passed over. The answer's sender is written
// into source; without an answer source is left as it was. A datagram that
// could not be sent is waited for no longer.
ProbeOutcome SendProbe(ProbeSocketPair& pair, const winsock::sockaddr_in& destination,
                       const QByteArray& payload, winsock::sockaddr_in& source);
// The same over an IPv6 pair: an ICMPv6 error quoting this very datagram.
ProbeOutcome SendProbe(ProbeSocketPair& pair, const winsock::sockaddr_in6& destination,
                       const QByteArray& payload, winsock::sockaddr_in6& source);

// The text of an answer's sender: dotted, or canonical IPv6.
QString SenderText(const winsock::sockaddr_in& source);
QString SenderText(const winsock::sockaddr_in6& source);

// Round trip in milliseconds to host (name or dotted address) with TTL 255;
// NoResponseTime when nothing answered, ProbeNotMadeTime when no probe was made.
float PingUDP(const QString& host, ProbeFlags& flags);

// Why the last PingUDP or Trace made no probe, in one line; empty when it did.
QString LastProbeFailure();
// Used by the UDP trace to keep that text.
void SetLastProbeFailure(const QString& reason);
