/*
 * Reads the command line before the rest of the program loads and, when it plainly asks for a
 * trace to an IP address, opens the probe network and sends the engine's first wave at once.
 * FirstWaveNetwork wraps that network: SendWave sends the hops in the engine's order and records
 * each probe, then Send hands those probes back while the engine asks for the same TTLs in the
 * same order. At the first request that differs, every unclaimed probe is forgotten and sends go
 * straight through. EarlyTrace keeps the wrapped network until Take gives it to a trace with the
 * same protocol and target.
 */
#include "tracing/early_trace.h"

#include "platform/net/ipv6_text.h"
#include "tracing/icmp_network.h"
#include "tracing/trace_rules.h"
#include "tracing/udp_network.h"

#include <arpa/inet.h>

#include <deque>
#include <set>
#include <string_view>

namespace tracing {

namespace {

// Hands the wave's probes to the engine in the order they went out.
class FirstWaveNetwork final : public ProbeNetwork {
public:
    explicit FirstWaveNetwork(std::unique_ptr<ProbeNetwork> network) : network_(std::move(network)) {}

    // Stops at the first probe that cannot go out: the engine's own send of
    // it meets the failure and reports it.
    void SendWave(Protocol protocol)
    {
        bool failed = false;
        // The hops are those the engine sends before its first wait under its defaults; a hop
        // whose send fails is not recorded, so the engine's own Send for that TTL reaches the
        // network and meets the failure itself.
        SendInOrder(protocol, 1, FirstWaveHops(protocol, kDefaultInFlight, kDefaultMaxHops), [&](int ttl, int) {
            const Sent sent = failed ? Sent{} : network_->Send(ttl);
            failed = sent.probe == -1;
            if (!failed) wave_.push_back({ttl, sent.probe});
        });
    }

    Sent Send(int ttl) override
    {
        // Only the front can match, so the engine must ask for the wave's TTLs in the order they
        // went out: with a wave of 1, 2, 3 and requests for 1, 2, 5, the first two come from the
        // wave, and at 5 the probe for 3 is forgotten and 5 is sent anew.
        if (!wave_.empty() && wave_.front().ttl == ttl) {
            const int probe = wave_.front().probe;
            wave_.pop_front();
            return {probe, {}};
        }
        // Unclaimed probes are dropped from the wrapped network so it stops matching answers for
        // probes the engine never asked for.
        for (const WaveProbe& unclaimed : wave_) network_->Forget(unclaimed.probe);
        wave_.clear();
        return network_->Send(ttl);
    }

    std::vector<Answer> Wait(int timeoutMs) override { return network_->Wait(timeoutMs); }
    void Forget(int probe) override { network_->Forget(probe); }
    double NowMs() const override { return network_->NowMs(); }

private:
    struct WaveProbe {
        int ttl;
        int probe;
    };
    std::unique_ptr<ProbeNetwork> network_;
    std::deque<WaveProbe> wave_;  // sent and not yet handed out
};

// The address as the command line's trace names it; nothing for text it
// would resolve as a name, or an IPv4-mapped IPv6 address (probed as IPv4).
std::optional<std::string> TargetAddress(const std::string& typed)
{
    in_addr dotted{};
    // Dotted IPv4 text that inet_pton accepts is kept exactly as typed.
    if (inet_pton(AF_INET, typed.c_str(), &dotted) == 1) return typed;
    const std::optional<platform::Ipv6Address> ipv6 = platform::ParseIpv6Text(typed);
    // A mapped address returns nothing, so that command line is left to the program.
    if (!ipv6 || platform::MappedIpv4(ipv6->bytes)) return std::nullopt;
    // The canonical form lets Take's plain string comparison match the program's own naming of the
    // target.
    return platform::FormatIpv6(*ipv6);
}

// True when `argument` is "--name" or "--name=value".
bool IsOption(std::string_view name, std::string_view argument)
{
    return argument.starts_with("--") && argument.substr(2, name.size()) == name &&
           (argument.size() == name.size() + 2 || argument[name.size() + 2] == '=');
}

// The value of the option `--name` at argv[index] (IsOption holds): after its
// "=", else the next argument, and `index` moves past it.
std::optional<std::string_view> ValueOf(std::string_view name, int argc, const char* const* argv, int& index)
{
    const std::string_view argument = argv[index];
    // Being longer than "--name" means "=value" follows, since IsOption held; "--format=" yields
    // an empty value, which the later checks reject.
    if (argument.size() > name.size() + 2) return argument.substr(name.size() + 3);
    if (index + 1 >= argc) return std::nullopt;
    return std::string_view(argv[++index]);
}

}  // namespace

std::optional<EarlyTraceRequest> EarlyTraceRequestIn(int argc, const char* const* argv)
{
    EarlyTraceRequest request;
    std::optional<std::string> target;
    std::set<std::string_view> seen;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        std::string_view name;
        // The only short form takes no value, and both spellings count as one option.
        if (argument == "-n" || argument == "--numeric") {
            name = "numeric";
        } else {
            for (const std::string_view option : {"trace", "protocol", "format"})
                if (IsOption(option, argument)) name = option;
            // Any other argument, a positional one included, means the program handles the command
            // line.
            if (name.empty()) return std::nullopt;
            const std::optional<std::string_view> value = ValueOf(name, argc, argv, index);
            if (!value) return std::nullopt;
            // The target is set inside the condition; an address TargetAddress refuses ends the
            // request.
            if (name == "trace" && !(target = TargetAddress(std::string(*value)))) return std::nullopt;
            if (name == "protocol" && *value != "udp" && *value != "icmp") return std::nullopt;
            if (name == "protocol") request.protocol = *value == "icmp" ? Protocol::Icmp : Protocol::Udp;
            if (name == "format" && *value != "text" && *value != "csv" && *value != "json") return std::nullopt;
        }
        // Each name may appear once, so "-n --numeric" is a duplicate too.
        if (!seen.insert(name).second) return std::nullopt;
    }
    // Options without --trace ask for no trace.
    if (!target) return std::nullopt;
    request.target = *target;
    return request;
}

std::unique_ptr<ProbeNetwork> SendFirstWave(std::unique_ptr<ProbeNetwork> network, Protocol protocol)
{
    auto wave = std::make_unique<FirstWaveNetwork>(std::move(network));
    wave->SendWave(protocol);
    return wave;
}

EarlyTrace::EarlyTrace(EarlyTraceRequest request, std::unique_ptr<ProbeNetwork> network)
    : request_(std::move(request)), network_(std::move(network))
{
}

std::unique_ptr<EarlyTrace> EarlyTrace::Start(const EarlyTraceRequest& request)
{
    std::string failure;
    // The failure text is not used here, because the program opens the network again and reports
    // it.
    std::unique_ptr<ProbeNetwork> network = request.protocol == Protocol::Icmp
                                                ? std::unique_ptr<ProbeNetwork>(OpenIcmpNetwork(request.target, failure))
                                                : OpenUdpNetwork(request.target, failure);
    if (!network) return nullptr;
    return std::unique_ptr<EarlyTrace>(new EarlyTrace(request, SendFirstWave(std::move(network), request.protocol)));
}

std::unique_ptr<ProbeNetwork> EarlyTrace::Take(Protocol protocol, const std::string& target)
{
    // A different trace gets nothing and the network stays; a second matching Take gets the
    // moved-from, empty pointer.
    if (protocol != request_.protocol || target != request_.target) return nullptr;
    return std::move(network_);
}

}  // namespace tracing
