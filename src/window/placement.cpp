/*
 * Converts a stored twip placement to pixels and accepts it only if it fits a screen. Non-finite
 * values and sizes under the minimum are refused first. The outer rectangle, the client size plus
 * the window manager's frame, must then be mostly on at least one available area.
 */
#include "window/placement.h"

#include <QtMath>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwipsPerInch = 1440.0;

// Length of [start, start + length) that falls inside [areaStart, areaStart + areaLength).
double Overlap(double start, double length, int areaStart, int areaLength)
{
    const double end = std::min(start + length, double(areaStart) + areaLength);
    return std::max(0.0, end - std::max(start, double(areaStart)));
}

struct OuterRect {
    double left, top, width, height;
};

bool MostlyOn(const OuterRect& outer, const QRect& area)
{
    // A window larger than the area in either direction is refused outright.
    if (outer.width > area.width() || outer.height > area.height()) return false;
    const double visibleWidth = Overlap(outer.left, outer.width, area.x(), area.width());
    const double visibleHeight = Overlap(outer.top, outer.height, area.y(), area.height());
    // The title edge must be reachable to move the window at all.
    const bool titleOn = outer.top >= area.y() && outer.top < area.y() + area.height() && visibleWidth > 0;
    // At least a quarter of the outer area must be visible; for an 800 x 600 outer rectangle, 4 *
    // visible area must reach 480000, so at least 120000 square pixels.
    return titleOn && 4 * visibleWidth * visibleHeight >= outer.width * outer.height;
}

}  // namespace

std::optional<QRect> UsablePlacement(const StoredPlacement& stored, const PlacementLimits& limits)
{
    // Checking finiteness first keeps NaN away from the size comparisons below, where every
    // comparison with NaN is false and would let it through.
    for (double value : {stored.left, stored.top, stored.width, stored.height})
        if (!std::isfinite(value)) return std::nullopt;
    // At 96 dpi a twip is 96 / 1440 of a pixel, so 15000 stored twips become 1000 pixels.
    const double scale = limits.dpi / kTwipsPerInch;
    const double left = stored.left * scale;
    const double top = stored.top * scale;
    const double width = stored.width * scale;
    const double height = stored.height * scale;
    if (width < limits.smallest.width() || height < limits.smallest.height()) return std::nullopt;
    const OuterRect outer{left, top, width + limits.frame.left() + limits.frame.right(),
                          height + limits.frame.top() + limits.frame.bottom()};
    const bool usable = std::any_of(limits.availableAreas.begin(), limits.availableAreas.end(),
                                    [&](const QRect& area) { return MostlyOn(outer, area); });
    if (!usable) return std::nullopt;
    // Every value now lies within a screen's reach, so rounding to int is safe.
    return QRect(qRound(left), qRound(top), qRound(width), qRound(height));
}
