/*
 * Marks hops whose loss does not carry on, walking from the target back to hop 1.
 */
#include "monitor/limited_loss.h"

#include <cstddef>
#include <limits>

namespace monitor {

namespace {

double LossShare(const HopLoss& hop)
{
    return hop.sent > 0 ? double(hop.sent - hop.received) / double(hop.sent) : 0.0;
}

}  // namespace

std::vector<bool> LimitedLoss(const std::vector<HopLoss>& hops)
{
    std::vector<bool> limited(hops.size(), false);
    double leastLaterLoss = std::numeric_limits<double>::infinity();  // of the hops after this one
    for (std::size_t hop = hops.size(); hop-- > 0;) {
        const double loss = LossShare(hops[hop]);
        // With 40% lost here and 10% at a later hop, 0.1 < 0.2 and the hop is limited. Hops with
        // nothing sent never lower the minimum.
        limited[hop] = hops[hop].received < hops[hop].sent && leastLaterLoss < loss / 2;
        if (hops[hop].sent > 0 && loss < leastLaterLoss) leastLaterLoss = loss;
    }
    return limited;
}

}  // namespace monitor
