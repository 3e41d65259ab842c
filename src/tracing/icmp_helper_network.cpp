// The ICMP network through the helper hopscan-probe: it picks the echo id
// and sequences itself and keeps the flow's checksum by the two payload bytes
// it is asked to choose; its answers come back by tag, in any order.

#include "platform/net/echo_socket.h"
#include "platform/net/probe_helper.h"
#include "tracing/icmp_flow.h"

#include <poll.h>

#include <algorithm>
#include <map>

namespace tracing::icmp_flow {

namespace {

using probe_protocol::Outcome;

// The helper times an echo out after this; the engine gives up on it sooner
// and forgets it, so this only bounds what the helper keeps.
constexpr uint32_t kHelperTimeoutMs = probe_protocol::kMaxTimeoutMs;

std::optional<AnswerKind> KindOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Reply: return AnswerKind::Reached;  // the helper takes replies only from the target
    case Outcome::Exceeded: return AnswerKind::TimeExceeded;
    case Outcome::Unreachable: return AnswerKind::Unreachable;
    case Outcome::Error: return AnswerKind::NotSent;
    default: return std::nullopt;  // a timeout: no answer
    }
}

class HelperFlow final : public IcmpNetwork {
public:
    explicit HelperFlow(const Target& target) : target_(target), checksum_(NewFlowChecksum()) {}
    ~HelperFlow() override
    {
        for (const auto& [probe, tag] : tags_) helper_.Forget(tag);
    }
    HelperFlow(const HelperFlow&) = delete;
    HelperFlow& operator=(const HelperFlow&) = delete;

    IcmpPath path() const override { return IcmpPath::Helper; }
    double NowMs() const override { return MonotonicMs(); }

    Sent Send(int ttl) override
    {
        probe_protocol::EchoRequest request{0, target_.address4, uint8_t(std::clamp(ttl, 1, 255)),
                                            kHelperTimeoutMs, TracePayload(), std::nullopt, 0, checksum_};
        if (target_.ipv6) {
            request.destination6 = target_.address6.bytes;
            request.zone = target_.address6.scopeId;
        }
        const auto tag = helper_.Submit(request);
        if (!tag) return {-1, "The helper hopscan-probe did not answer."};
        const int probe = nextProbe_++;
        tags_[probe] = *tag;
        return {probe, {}};
    }

    std::vector<Answer> Wait(int timeoutMs) override
    {
        // Another caller of the shared helper may have read ours already.
        std::vector<Answer> answers = TakeAnswers();
        if (!answers.empty()) return answers;
        pollfd p{helper_.AnswerFd(), POLLIN, 0};
        poll(&p, 1, std::max(timeoutMs, 0));
        return TakeAnswers();
    }

    void Forget(int probe) override
    {
        const auto found = tags_.find(probe);
        if (found == tags_.end()) return;
        helper_.Forget(found->second);
        tags_.erase(found);
    }

private:
    std::vector<Answer> TakeAnswers()
    {
        helper_.ReadAnswers();
        std::vector<Answer> answers;
        for (auto it = tags_.begin(); it != tags_.end();) {
            const auto answer = helper_.TakeAnswer(it->second);
            if (!answer) {
                ++it;
                continue;
            }
            if (const auto kind = KindOf(answer->outcome)) {
                const icmp_answers::Address from =
                    answer->from6 ? *answer->from6 : icmp_answers::FromIpv4(answer->from);
                answers.push_back({it->first, *kind, AnswerAddressText(from, target_.ipv6), answer->microseconds / 1e3,
                                   *kind == AnswerKind::NotSent ? icmp::HelperFailureText(answer) : std::string()});
            }
            it = tags_.erase(it);
        }
        return answers;
    }

    probe_helper::ProbeHelper& helper_ = probe_helper::Shared();
    const Target target_;
    const uint16_t checksum_;
    int nextProbe_ = 0;
    std::map<int, uint32_t> tags_;  // outstanding requests: the helper's tag of each probe
};

}  // namespace

std::unique_ptr<IcmpNetwork> HelperNetwork(const Target& target)
{
    return std::make_unique<HelperFlow>(target);
}

}  // namespace tracing::icmp_flow
