#pragma once
// Loss that does not carry on: a router that limits its own answers shows
// loss while the hops after it, whose probes passed through it, show less.

#include <cstdint>
#include <vector>

namespace monitor {

struct HopLoss {
    int64_t sent = 0;
    int64_t received = 0;
};

// For hops 1..n in order: whether each hop's loss is "answers limited". A hop's
// loss is limited when it lost a probe and some later hop (the target too)
// lost less than half as large a share of its own probes; loss that later hops
// keep showing carries on, and is real. A hop with no later hop that was
// probed (the target) is never limited.
std::vector<bool> LimitedLoss(const std::vector<HopLoss>& hops);

}  // namespace monitor
