#pragma once
// A scripted sockets layer for the UDP probe and trace: a virtual clock, a
// route that answers each datagram according to its time-to-live, strangers'
// ICMP messages, and a set-up call that fails on purpose. It records every
// socket call so tests can see what was opened and closed. An answer comes
// when it is due, also after its probe stopped waiting; once its sender is
// closed it is lost, as the kernel drops an error for a port nobody holds.

#include "platform/net/packet.h"
#include "platform/runtime.h"
#include "platform/net/winsock.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ScriptedUdpNetwork final : public winsock::SocketService {
public:
    static constexpr uint32_t kClient = 0x0100000A;  // 10.0.0.1 in network byte order

    // How the network answers a datagram that leaves with a time-to-live.
    struct Answer {
        uint32_t from;  // network byte order
        double delayMs;
        uint8_t type = packet::kIcmpTimeExceeded;
        uint8_t code = 0;
    };
    std::function<std::optional<Answer>(int timeToLive)> route = [](int) { return std::nullopt; };

    // An ICMP message for someone else, arriving delayMs after the next datagram leaves.
    struct Stranger {
        std::vector<uint8_t> packet;
        uint32_t from;
        double delayMs;
    };
    std::vector<Stranger> strangersForNextProbe;

    // Set-up calls (socket, setsockopt, bind) are numbered from 1; this one fails.
    int failingSetUpCall = 0;
    // An errno value every sendto fails with (no route, ...); 0: datagrams leave.
    int sendError = 0;
    // Called with the time-to-live of every datagram, just after it leaves.
    std::function<void(int timeToLive)> onSend;

    double nowSeconds = 5000.0;
    std::vector<std::string> calls;
    std::set<winsock::SOCKET> open;
    int setUpCalls = 0;

    struct Sent {
        int timeToLive;
        std::string payload;
        winsock::sockaddr_in to;
    };
    std::vector<Sent> sent;

    ScriptedUdpNetwork()
    {
        winsock::SetSocketService(this);
        platform::SetMonotonicClock([this] { return nowSeconds; });
    }
    ~ScriptedUdpNetwork() override
    {
        winsock::SetSocketService(nullptr);
        platform::SetMonotonicClock({});
    }

    // A port-unreachable (or other error) quoting a UDP datagram, as the listener shows it.
    static std::vector<uint8_t> IcmpErrorPacket(uint32_t from, uint8_t type, uint8_t code,
                                                uint32_t quotedDestination, uint16_t quotedSourcePort,
                                                uint16_t quotedDestinationPort)
    {
        packet::QuotedDatagram quoted;
        quoted.source = kClient;
        quoted.destination = quotedDestination;
        quoted.protocol = packet::kProtocolUdp;
        quoted.sourcePort = quotedSourcePort;
        quoted.destinationPort = quotedDestinationPort;
        return packet::BuildIpv4Packet(from, kClient, packet::kProtocolIcmp, 64,
                                       packet::BuildIcmpError(type, code, quoted));
    }

    static uint16_t SourcePortOf(winsock::SOCKET s) { return uint16_t(40000 + s); }

    winsock::SOCKET socket(int af, int type, int protocol) override
    {
        if (failsNow()) {
            record("socket failed");
            return winsock::kInvalidSocket;
        }
        const winsock::SOCKET s = nextHandle_++;
        open.insert(s);
        const bool expected = af == winsock::kAfInet &&
                              ((type == winsock::kSockDgram && protocol == winsock::kIpprotoUdp) ||
                               (type == winsock::kSockRaw && protocol == winsock::kIpprotoIcmp));
        record((type == winsock::kSockRaw ? "socket raw " : "socket udp ") + std::to_string(s) +
               (expected ? "" : " (unexpected arguments)"));
        return s;
    }

    int setsockopt(winsock::SOCKET s, int level, int option, const char* value, int length) override
    {
        if (failsNow()) {
            record("setsockopt failed");
            return winsock::kSocketError;
        }
        int32_t v = 0;
        if (length == 4) std::memcpy(&v, value, 4);
        if (level == winsock::kSolSocket && option == winsock::kSoRcvtimeo) timeoutMs_[s] = v;
        if (level == winsock::kIpprotoIp && option == winsock::kIpTtl) ttl_[s] = v;
        const char* name = option == winsock::kSoRcvtimeo ? "timeout " : option == winsock::kIpTtl ? "ttl " : "? ";
        record("setsockopt " + std::to_string(s) + " " + name + std::to_string(v));
        return 0;
    }

    int bind(winsock::SOCKET s, const winsock::sockaddr_in* name, int length) override
    {
        if (failsNow()) {
            record("bind failed");
            return winsock::kSocketError;
        }
        const bool expected = length == 16 && name->sin_port == winsock::htons(33434) && name->sin_addr.s_addr == 0;
        record("bind " + std::to_string(s) + (expected ? "" : " (unexpected record)"));
        return 0;
    }

    int sendto(winsock::SOCKET s, const char* buffer, int length, int, const winsock::sockaddr_in* to,
               int) override
    {
        calls.push_back("sendto " + std::to_string(s));
        if (sendError) {
            winsock::WSASetLastError(sendError);
            return winsock::kSocketError;
        }
        const int ttl = ttl_[s];
        sent.push_back({ttl, std::string(buffer, size_t(length)), *to});
        for (const Stranger& stranger : strangersForNextProbe)
            pending_.push_back({nowSeconds + stranger.delayMs / 1000, stranger.packet, stranger.from, s});
        strangersForNextProbe.clear();
        if (std::optional<Answer> answer = route(ttl))
            pending_.push_back({nowSeconds + answer->delayMs / 1000,
                                IcmpErrorPacket(answer->from, answer->type, answer->code, to->sin_addr.s_addr,
                                                SourcePortOf(s), 33434),
                                answer->from, s});
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.arrival < b.arrival; });
        if (onSend) onSend(ttl);
        return length;
    }

    int recvfrom(winsock::SOCKET s, char* buffer, int length, int, winsock::sockaddr_in* from,
                 int* fromLength) override
    {
        calls.push_back("recvfrom " + std::to_string(s));
        const double timeoutEnd = nowSeconds + timeoutMs_[s] / 1000.0;
        if (pending_.empty() || pending_.front().arrival > timeoutEnd) {
            nowSeconds = timeoutEnd;
            return winsock::kSocketError;
        }
        const Pending next = pending_.front();
        pending_.erase(pending_.begin());
        nowSeconds = std::max(nowSeconds, next.arrival);
        const int count = std::min(length, int(next.packet.size()));
        std::memcpy(buffer, next.packet.data(), size_t(count));
        *from = winsock::sockaddr_in{winsock::kAfInet, 0, {next.from}, {}};
        *fromLength = 16;
        return count;
    }

    int getsockname(winsock::SOCKET s, winsock::sockaddr_in* name, int* length) override
    {
        *name = winsock::sockaddr_in{winsock::kAfInet, winsock::htons(SourcePortOf(s)), {0}, {}};
        *length = 16;
        return 0;
    }

    int closesocket(winsock::SOCKET s) override
    {
        record("close " + std::to_string(s));
        std::erase_if(pending_, [s](const Pending& p) { return p.sender == s; });
        return open.erase(s) ? 0 : winsock::kSocketError;
    }

    // The calls that set sockets up or close them, in order.
    std::vector<std::string> setUpAndCloseCalls() const
    {
        std::vector<std::string> result;
        for (const std::string& call : calls)
            if (call.rfind("sendto", 0) != 0 && call.rfind("recvfrom", 0) != 0) result.push_back(call);
        return result;
    }

private:
    struct Pending {
        double arrival;
        std::vector<uint8_t> packet;
        uint32_t from;
        winsock::SOCKET sender;  // the socket whose datagram it answers
    };
    std::vector<Pending> pending_;
    winsock::SOCKET nextHandle_ = 1;
    std::map<winsock::SOCKET, int32_t> timeoutMs_;
    std::map<winsock::SOCKET, int32_t> ttl_;

    bool failsNow() { return ++setUpCalls == failingSetUpCall; }
    void record(const std::string& call) { calls.push_back(call); }
};
