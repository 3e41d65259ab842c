#pragma once
// An ICMP library that answers from a script instead of the network, and
// records what it was asked.

#include "platform/net/icmp.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

class ScriptedIcmp final : public icmp::EchoService {
public:
    struct Answer {
        uint32_t from = 0;  // network order; 0: no answer (the echo times out)
        int32_t roundTripTime = 0;
        // Without an answer: the failure written into the record; IP_SUCCESS
        // writes nothing, as a library may leave the record alone.
        uint32_t status = icmp::IP_SUCCESS;
    };
    struct Echo {
        uint32_t destination;
        std::string payload;
        bool withOptions;
        uint8_t ttl;
        uint8_t tos;
        uint32_t replySize;
        uint32_t timeout;
    };

    // Answer to the n-th echo (0-based) and its time-to-live.
    std::function<Answer(size_t n, uint8_t ttl)> answer = [](size_t, uint8_t) { return Answer{}; };
    // Runs while an echo is under way (as a window event would).
    std::function<void(size_t n)> during = [](size_t) {};
    bool refuseHandles = false;

    std::vector<Echo> echoes;
    std::set<icmp::HANDLE> open;
    int created = 0;

    ScriptedIcmp() { icmp::SetEchoServiceForTest(this); }
    ~ScriptedIcmp() override { icmp::SetEchoServiceForTest(nullptr); }

    std::vector<int> ttls() const
    {
        std::vector<int> result;
        for (const Echo& e : echoes) result.push_back(e.ttl);
        return result;
    }

    icmp::HANDLE Create() override
    {
        if (refuseHandles) return 0;
        const icmp::HANDLE handle = icmp::HANDLE(++created);
        open.insert(handle);
        return handle;
    }

    uint32_t SendEcho(icmp::HANDLE handle, uint32_t destination, const void* data, uint16_t size,
                      const icmp::IP_OPTION_INFORMATION* options, void* reply, uint32_t replySize,
                      uint32_t timeout) override
    {
        if (!open.count(handle)) return 0;
        const size_t n = echoes.size();
        echoes.push_back({destination, std::string(static_cast<const char*>(data), size), options != nullptr,
                          options ? options->Ttl : uint8_t(0), options ? options->Tos : uint8_t(0), replySize,
                          timeout});
        during(n);
        const Answer a = answer(n, echoes.back().ttl);
        auto* bytes = static_cast<uint8_t*>(reply);
        if (a.from == 0) {
            if (a.status != icmp::IP_SUCCESS) WriteLe32(bytes + 4, a.status);
            return 0;
        }
        std::memcpy(bytes, &a.from, 4);
        WriteLe32(bytes + 4, a.status);
        WriteLe32(bytes + 8, uint32_t(a.roundTripTime));
        return 1;
    }

    bool Close(icmp::HANDLE handle) override { return open.erase(handle) == 1; }

private:
    static void WriteLe32(uint8_t* at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
    }
};
