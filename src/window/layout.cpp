/*
 * Runs the resize layout in twips. The protocol frame is pinned to the right edge first. The list
 * is then sized from the status bar's top and the frame's new left. Close and Save take their
 * places from the list's and the frame's final geometry, and the logo band and divider span the
 * window. Each step reads geometry that earlier steps set, so reordering them places controls from
 * stale positions. Three steps go through Place, and the first negative size there returns false,
 * which also skips the added controls and the column sizing.
 */
#include "window/layout.h"

#include "platform/gui/list_view.h"
#include "window/results_list.h"
#include "window/twips.h"

#include <algorithm>

namespace {

constexpr int kFrameRightMargin = 240;
constexpr int kListLeft = 180;
constexpr int kListTop = 2760;
constexpr int kListToFrameGap = 300;
constexpr int kListBottomGap = 150;
constexpr int kSaveBelowFrame = 120;
constexpr int kDivHeight = 105;
constexpr int kGraphGap = 120;
constexpr int kCommandGap = 127;  // as between Trace, Ping and MPing
// The TCP option lines up with the UDP one in the frame, its port with ICMP.
constexpr int kTcpBelowSave = 120;
constexpr int kTcpIndent = 105;
constexpr int kPortIndent = 690;

// Moves and sizes in one call; a negative size is refused and stops the pass.
bool Place(QWidget& widget, const twips::Rect& place)
{
    if (place.width < 0 || place.height < 0) return false;
    twips::SetGeometry(widget, place);
    return true;
}

// Converts the window's height to twips at the window's own dpi and subtracts the status bar's
// height, giving the bottom edge the list must stop above.
int StatusBarTop(const LayoutControls& c)
{
    const double dpi = twips::Dpi(c.window);
    return twips::FromPixels(c.window.height(), dpi) - twips::Geometry(c.sbInfo).height;
}

// Controls added beside the original layout; they never stop the pass.
void PlaceAdditions(const LayoutControls& c)
{
    const twips::Rect mping = twips::Geometry(c.cmdMPing);
    twips::SetLeft(c.cmdMonitor, mping.left + mping.width + kCommandGap);
    const twips::Rect monitor = twips::Geometry(c.cmdMonitor);
    // The graph button goes no further left than the frame's left edge, but it moves right past
    // Monitor plus kGraphGap when Monitor reaches that far.
    twips::SetLeft(c.cmdGraph,
                   std::max(twips::Geometry(c.frameProtocol).left, monitor.left + monitor.width + kGraphGap));
    const twips::Rect save = twips::Geometry(c.cmdSave);
    const int tcpTop = save.top + save.height + kTcpBelowSave;
    twips::Move(c.opTcp, save.left + kTcpIndent, tcpTop);
    // Centres the port box vertically on the TCP option; with an option 300 high and a box 285
    // high it sits 15 / 2 = 7 twips below tcpTop.
    twips::Move(c.txtTcpPort, save.left + kPortIndent,
                tcpTop + (twips::Geometry(c.opTcp).height - twips::Geometry(c.txtTcpPort).height) / 2);
    const twips::Rect list = twips::Geometry(c.lvTrace);
    const twips::Rect statistics = twips::Geometry(c.lblStatistics);
    // The label stretches from its own left to the list's right edge; when the list ends left of
    // the label, the width is zero or less and the label keeps its old size.
    const int width = list.left + list.width - statistics.left;
    if (width > 0) twips::SetGeometry(c.lblStatistics, {statistics.left, statistics.top, width, statistics.height});
}

}  // namespace

bool LayOutControls(const LayoutControls& c)
{
    const twips::Rect frame = twips::Geometry(c.frameProtocol);
    twips::SetLeft(c.frameProtocol, twips::OuterWidth(c.window) - frame.width - kFrameRightMargin);

    const int frameLeft = twips::Geometry(c.frameProtocol).left;
    // A status bar top of 6000 gives a list 6000 - 2760 - 150 = 3090 twips high; a window so short
    // that this goes negative ends the pass here.
    const int listHeight = StatusBarTop(c) - kListTop - kListBottomGap;
    if (!Place(c.lvTrace, {kListLeft, kListTop, frameLeft - kListToFrameGap, listHeight})) return false;

    const twips::Rect list = twips::Geometry(c.lvTrace);
    // Close sits in the frame's column with its bottom level with the list's bottom, so it follows
    // the list's height.
    twips::Move(c.cmdClose, frameLeft, list.top + list.height - twips::Geometry(c.cmdClose).height);
    const twips::Rect movedFrame = twips::Geometry(c.frameProtocol);
    twips::Move(c.cmdSave, frameLeft, movedFrame.top + movedFrame.height + kSaveBelowFrame);

    // Integer division truncates toward zero, also for a window narrower than the logo.
    twips::SetLeft(c.picLogo, (twips::OuterWidth(c.window) - twips::Geometry(c.picLogo).width) / 2);

    const int bandHeight = twips::Geometry(c.picLogo).height;
    // The background band is as tall as the logo, and the divider overlays its bottom kDivHeight
    // twips.
    if (!Place(c.shpPicBack, {0, 0, twips::OuterWidth(c.window), bandHeight})) return false;
    if (!Place(c.shpPicDiv, {0, bandHeight - kDivHeight, twips::OuterWidth(c.window), kDivHeight}))
        return false;

    PlaceAdditions(c);
    // Column widths are sized only after every control has its place, and only on a pass that
    // reached the end.
    AutoSizeColumns(c.lvTrace);
    return true;
}
