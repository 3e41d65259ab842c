#pragma once
// Whether a window placement read back from the preferences can be used. The
// store is a text file anyone may edit, so its numbers may be anything.

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <optional>

// As stored: left and top of the window's frame, width and height of its
// client area, all in twips.
struct StoredPlacement {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

struct PlacementLimits {
    double dpi = 96;
    QSize smallest;              // smallest client size, pixels
    QMargins frame;              // the window manager's frame around the client area
    QList<QRect> availableAreas; // of every screen, pixels
};

// The placement in pixels (frame position, client size), or nothing unless
// all four values are finite, the size lies between the smallest size and a
// screen's available size, and the title edge and at least a quarter of the
// window lie on that screen's available area. Nothing out of range is ever
// converted to an integer.
std::optional<QRect> UsablePlacement(const StoredPlacement& stored, const PlacementLimits& limits);
