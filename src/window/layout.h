#pragma once
// The layout pass run on every change of the window's size: the protocol frame
// and the buttons under it keep to the right edge, the list grows with the
// window, the logo stays centred on its band.

class ListView;
class QWidget;

struct LayoutControls {
    QWidget& window;
    QWidget& frameProtocol;
    ListView& lvTrace;
    QWidget& cmdClose;
    QWidget& cmdSave;
    QWidget& picLogo;
    QWidget& shpPicBack;
    QWidget& shpPicDiv;
    QWidget& sbInfo;
    QWidget& cmdGraph;
    QWidget& lblStatistics;
    QWidget& cmdMPing;  // read only: the monitor button keeps beside it
    QWidget& cmdMonitor;
    QWidget& opTcp;       // the TCP option, under Save, with its port right of it
    QWidget& txtTcpPort;
};

// Places the controls in a fixed order, then the monitor button (beside MPing),
// the graph button (in the frame's column, level with the command buttons,
// never over Monitor), the TCP option and its port (under Save, in the frame's
// column) and the statistics line (right of
// the list title, as wide as the list lets it), then sizes the list's columns. A step
// that would give a control a negative size ends the pass quietly; the
// controls keep what the earlier steps gave them. Returns whether all ran.
bool LayOutControls(const LayoutControls& controls);
