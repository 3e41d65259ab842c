/*
 * Keeps a run's record per hop. AddRound grows the hop list to the round's length and gives every
 * known hop one sample, so each hop's history holds one entry per round from its firstRound on,
 * and roundTimes_ holds each round's time by its number from 0. AddSample folds answers into
 * streaming statistics, jitter, address counts and the list of route changes. SetName and SetAsn
 * fill lookups keyed by the lower-cased address. Hops, Recent, History and RoundTripAt read that
 * state back, mapping round numbers over the whole run through each hop's firstRound.
 */
#include "monitor/limited_loss.h"
#include "monitor/route_monitor.h"

#include <algorithm>
#include <cmath>

namespace monitor {

namespace {

using Kind = RouteRecord::HopState::Kind;

// A hop's answer from an address none of its last this many answers came
// from is a route change; load balancing keeps answering from the same few.
constexpr size_t kRecentAnswers = 8;
// Changes kept: a hop flapping among more routers than it remembers would
// otherwise grow the record every round. The first ones tell when it began.
constexpr size_t kMaxChanges = 50'000;
// Addresses kept per hop; a hop answering from still more counts them as the last.
constexpr size_t kMaxAddresses = UINT16_MAX;

// Returns the address's index in order of first answer, adding it with no rounds when new. Once
// kMaxAddresses are held, a new address is not added and the last entry's index comes back, so its
// answers count toward that entry.
uint16_t IndexOfAddress(std::vector<AddressCount>& addresses, const QString& address)
{
    const auto known = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const AddressCount& entry) { return entry.address == address; });
    if (known != addresses.end()) return uint16_t(known - addresses.begin());
    if (addresses.size() < kMaxAddresses) addresses.push_back({address, 0});
    return uint16_t(addresses.size() - 1);
}

// Sorts its own copy by rounds, highest first; the stable sort keeps tied addresses in order of
// first answer.
std::vector<AddressCount> MostFrequentFirst(std::vector<AddressCount> addresses)
{
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const AddressCount& a, const AddressCount& b) { return a.rounds > b.rounds; });
    return addresses;
}

}  // namespace

RouteRecord::RouteRecord(QString target, QString targetHost)
    : target_(std::move(target)), targetHost_(std::move(targetHost))
{
}

void RouteRecord::AddRound(const Round& round)
{
    // index is this round's number from 0, which is also the position of its time in roundTimes_.
    const int index = rounds_++;
    roundTimes_.push_back(round.msecsSinceEpoch);
    // Once any round has reached the target, the flag stays set.
    targetAnswered_ = targetAnswered_ || round.targetReached;
    // A hop first seen now starts its history at this round: round 0 with 5 hops, then round 1
    // with 7, gives hops 6 and 7 a firstRound of 1.
    while (hops_.size() < round.hops.size()) {
        hops_.emplace_back();
        hops_.back().firstRound = index;
    }
    // Hops past this round's last hop get a null sample, recorded as not probed, so every history
    // keeps one entry per round.
    for (size_t hop = 0; hop < hops_.size(); ++hop)
        AddSample(hops_[hop], hop < round.hops.size() ? &round.hops[hop] : nullptr, round.msecsSinceEpoch);
}

void RouteRecord::AddSample(HopState& hop, const HopSample* sample, qint64 msecsSinceEpoch)
{
    // Not probed: only the history grows, and sent and loss stay as they were.
    if (!sample) {
        hop.history.push_back({});
        return;
    }
    if (!sample->answered) {
        hop.statistics.Add(PingStatus::NoResponse, 0);
        hop.history.push_back({0, 0, Kind::Lost});
        return;
    }
    const double milliseconds = sample->roundTripMs;
    // Jitter pairs each answer with the previous answer and skips lost rounds in between: answers
    // of 10, 14 and 11 ms add 4 and 3 over 2 pairs, giving 3.5 ms.
    if (hop.statistics.answered() > 0) {
        hop.jitterSum += std::abs(milliseconds - hop.last);
        ++hop.jitterPairs;
    }
    hop.statistics.Add(PingStatus::Answered, milliseconds);
    hop.last = milliseconds;

    const uint16_t address = IndexOfAddress(hop.addresses, sample->address);
    ++hop.addresses[address].rounds;
    auto& recent = hop.recentAddresses;
    // A change needs an earlier answer and an address that none of the last kRecentAnswers answers
    // came from; the old address is the latest answer's. The hop number comes from the state's
    // position in hops_, so hop must be an element of it.
    if (!recent.empty() && std::find(recent.begin(), recent.end(), address) == recent.end() &&
        changes_.size() < kMaxChanges)
        changes_.push_back({msecsSinceEpoch, int(&hop - hops_.data()) + 1, hop.addresses[recent.back()].address,
                            sample->address});
    recent.push_back(address);
    if (recent.size() > kRecentAnswers) recent.pop_front();
    hop.history.push_back({float(milliseconds), address, Kind::Answered});
}

void RouteRecord::SetName(const QString& address, const QString& name)
{
    // Keys are lower-cased so a lookup does not depend on the address's case; "*" (no name) is
    // stored as empty, which leaves the hop's host empty.
    names_.insert(address.toLower(), name == QLatin1String("*") ? QString() : name);
}

void RouteRecord::SetAsn(const QString& address, uint32_t asn)
{
    asns_.insert(address.toLower(), asn);
}

int RouteRecord::hopCount() const
{
    return int(hops_.size());
}

HopStatistics RouteRecord::StatisticsOf(int hop) const
{
    // hop counts from 1 and must lie within 1..hopCount().
    const HopState& state = hops_[size_t(hop - 1)];
    const PingStatistics& statistics = state.statistics;
    HopStatistics figures{hop, MostFrequentFirst(state.addresses), {}, {}, statistics.sent(), statistics.answered(),
                          statistics.lossPercent(), {}, false};
    // Host and AS belong to the most frequent address, and a tie goes to the one that answered
    // first. The AS stays none unless SetAsn gave one.
    if (!figures.addresses.empty()) {
        const QString& address = figures.addresses.front().address;
        figures.host = names_.value(address.toLower());
        if (asns_.contains(address.toLower())) figures.asn = asns_.value(address.toLower());
    }
    // Round-trip figures exist only once the hop has answered. With a single answer there are no
    // jitter pairs, so jitter is 0.
    if (const std::optional<RoundTripSummary> rtt = statistics.roundTrips()) {
        const double jitter = state.jitterPairs ? state.jitterSum / double(state.jitterPairs) : 0.0;
        figures.roundTrips = RoundTripFigures{state.last, rtt->average, rtt->min, rtt->max, rtt->meanDeviation, jitter};
    }
    return figures;
}

std::vector<HopStatistics> RouteRecord::Hops() const
{
    std::vector<HopStatistics> hops;
    std::vector<HopLoss> losses;
    for (int hop = 1; hop <= hopCount(); ++hop) {
        hops.push_back(StatisticsOf(hop));
        losses.push_back({hops.back().sent, hops.back().received});
    }
    // LimitedLoss takes the hops' sent and received counts in hop order and returns one flag per
    // hop, which is copied back by position.
    const std::vector<bool> limited = LimitedLoss(losses);
    for (size_t hop = 0; hop < hops.size(); ++hop) hops[hop].lossLimited = limited[hop];
    return hops;
}

std::vector<PingSample> RouteRecord::Recent(int hop, int count) const
{
    std::vector<PingSample> samples;
    // A hop outside 1..hopCount() or a count below 1 gives no samples.
    if (hop < 1 || hop > hopCount() || count < 1) return samples;
    const HopState& state = hops_[size_t(hop - 1)];
    // The history ends at the latest round, so its last count entries are the last count rounds.
    // With rounds_ 10, firstRound 3 and count 4, entries 3 to 6 are taken, which are rounds 6 to
    // 9.
    const size_t from = state.history.size() - std::min(state.history.size(), size_t(count));
    for (size_t i = from; i < state.history.size(); ++i) {
        const HopState::Sample& sample = state.history[i];
        if (sample.kind == Kind::NotProbed) continue;
        // firstRound plus the entry's position gives the round's number in the whole run, which
        // indexes its time.
        const qint64 time = roundTimes_[size_t(state.firstRound) + i];
        samples.push_back({time, sample.milliseconds,
                           sample.kind == Kind::Answered ? PingStatus::Answered : PingStatus::NoResponse});
    }
    return samples;
}

std::vector<PingSample> RouteRecord::History(int hop) const
{
    // rounds_ is never less than any history's length, so every entry is returned.
    return Recent(hop, rounds_);
}

std::optional<double> RouteRecord::RoundTripAt(int hop, int round) const
{
    if (hop < 1 || hop > hopCount()) return std::nullopt;
    const HopState& state = hops_[size_t(hop - 1)];
    // round counts from 0 over the whole run; a round before the hop's firstRound or past the end
    // of its history has no sample.
    const int index = round - state.firstRound;
    if (index < 0 || size_t(index) >= state.history.size()) return std::nullopt;
    const HopState::Sample& sample = state.history[size_t(index)];
    if (sample.kind != Kind::Answered) return std::nullopt;
    return sample.milliseconds;
}

}  // namespace monitor
