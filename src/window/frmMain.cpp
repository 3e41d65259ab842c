/*
 * Builds and runs the program's main window. The constructor sets fonts, the title, the icon and
 * the design size. CreateControls then places every control at fixed design coordinates, turned
 * into pixels at the window's dpi, ConnectHandlers wires the buttons and the timer, and Load
 * restores the stored preferences, the placement and the host cache. Rows added to the results
 * list are stamped with the time and the protocol as they arrive. An application-wide event filter
 * turns ESC into an abort request and Enter into a click on a default button. Closing is refused
 * while a command runs, with the auto-close timer retrying until it ends; resizing docks the
 * status bar and passes the controls to LayOutControls.
 */
#include "window/frmMain.h"

#include "platform/gui/gui_runtime.h"

#include "window/layout.h"
#include "window/logo.h"
#include "window/placement.h"
#include "window/preferences.h"
#include "window/twips.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QSettings>

namespace {

// The program's version is 1.1.0.8; the caption shows major.minor.revision.
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 1;
constexpr int kVersionRevision = 8;

// Design size of the client area, in the same units as every place below; the constructor converts
// it to pixels at the window's dpi.
constexpr int kClientWidth = 7710;
constexpr int kClientHeight = 6300;
// Period at which the auto-close timer repeats the close request while a command is still ending.
constexpr int kAutoCloseIntervalMs = 500;
// Smaller than this, the layout pass leaves the results list no room.
constexpr int kSmallestClientWidth = 2100;
constexpr int kSmallestClientHeight = 3300;

// Key of the only status panel, used both as that label's object name and as its key in
// statusPanels_.
const char* const kStatusKey = "pStatus";

void SetUpFonts()
{
    // Maps the design's fonts to families found on hosts without them; QFont tries the substitutes
    // in the order given.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Courier New"),
                               {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
}

QFont FontOf(const QString& family, qreal points)
{
    QFont font(family);
    font.setPointSizeF(points);
    return font;
}

// Gives the widget its object name and sets its geometry from a design rectangle.
void Put(QWidget* widget, const char* name, const twips::Rect& place)
{
    widget->setObjectName(QLatin1String(name));
    twips::SetGeometry(*widget, place);
}

// Labels are placed with zero size and then sized by adjustSize to fit their plain text, so only
// left and top are given.
void PutLabel(QLabel* label, const char* name, const QString& text, int left, int top)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    Put(label, name, {left, top, 0, 0});
    label->adjustSize();
}

void PutButton(QPushButton* button, const char* name, const QString& text, const twips::Rect& place)
{
    button->setText(text);
    // Auto-default stays off; the button that takes Enter is chosen by DefaultButtonFor, through
    // the event filter.
    button->setAutoDefault(false);
    Put(button, name, place);
}

void PutShape(QWidget* shape, const char* name, const QColor& fill, const twips::Rect& place)
{
    QPalette palette = shape->palette();
    palette.setColor(QPalette::Window, fill);
    shape->setPalette(palette);
    // A plain widget paints its Window colour only with auto-fill on, which turns it into a filled
    // rectangle.
    shape->setAutoFillBackground(true);
    Put(shape, name, place);
}

// Gathers what UsablePlacement checks against: the dpi, the smallest client size in pixels, the
// frame's thickness on each side and each screen's available area.
PlacementLimits PlacementLimitsOf(const QWidget& window)
{
    PlacementLimits limits;
    limits.dpi = twips::Dpi(window);
    limits.smallest = QSize(twips::ToPixels(kSmallestClientWidth, limits.dpi),
                            twips::ToPixels(kSmallestClientHeight, limits.dpi));
    const QRect client = window.geometry();
    const QRect outer = window.frameGeometry();
    // Frame thickness is the client geometry measured inside the outer frame geometry; for
    // example, an outer left of 100 and a client left of 108 give a left margin of 8.
    limits.frame = QMargins(client.left() - outer.left(), client.top() - outer.top(),
                            outer.right() - client.right(), outer.bottom() - client.bottom());
    for (const QScreen* screen : QGuiApplication::screens())
        limits.availableAreas.append(screen->availableGeometry());
    return limits;
}

}  // namespace

// Order matters here: the fonts and the dpi-based size come before the controls, and Load runs
// last because it writes stored values into those controls.
frmMain::frmMain(const QString& hostCacheFile, QWidget* parent)
    : QWidget(parent), hostCacheFile_(hostCacheFile)
{
    platform::ShowMessagesInBoxes();
    SetUpFonts();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Hopscan"));
    setWindowIcon(DrawWindowIcon());
    setFont(FontOf(QStringLiteral("Tahoma"), 8.25));
    const double dpi = twips::Dpi(*this);
    resize(twips::ToPixels(kClientWidth, dpi), twips::ToPixels(kClientHeight, dpi));

    CreateControls();
    ConnectHandlers();
    // Filtering at application level lets eventFilter see the keys of every widget, the graph
    // window's included, before their receivers do.
    qApp->installEventFilter(this);
    Load();
}

void frmMain::CreateControls()
{
    PutShape(shpPicBack, "shpPicBack", kLogoBandColour, {6180, 285, 345, 480});
    PutShape(shpPicDiv, "shpPicDiv", kLogoStripColour, {6045, 615, 345, 480});
    picLogo->setObjectName(QStringLiteral("picLogo"));
    picLogo->setAutoFillBackground(true);
    // The logo is drawn for the current device pixel ratio, and is sized below by its
    // device-independent size so it is not shown oversized on high-dpi screens.
    picLogo->setPixmap(DrawLogo(devicePixelRatioF()));
    twips::Move(*picLogo, -30, -15);
    picLogo->resize(picLogo->pixmap().deviceIndependentSize().toSize());

    PutLabel(Label1, "Label1", QStringLiteral("Host Name / IP Address"), 180, 1080);
    Put(txtDomain, "txtDomain", {180, 1290, 2880, 285});
    PutButton(cmdTrace, "cmdTrace", QStringLiteral("Trace"), {3180, 1290, 570, 285});
    // Trace is the default button, which is also the fallback in DefaultButtonFor.
    cmdTrace->setDefault(true);
    PutButton(cmdPing, "cmdPing", QStringLiteral("Ping"), {3877, 1290, 570, 285});
    PutButton(cmdMPing, "cmdMPing", QStringLiteral("MPing"), {4575, 1290, 570, 285});
    PutLabel(lblResult, "lblResult", QStringLiteral("Result"), 180, 1920);
    // This placeholder text only sizes the label; Load clears it.
    PutLabel(lblPing, "lblPing", QStringLiteral("00000"), 3180, 2175);
    Put(txtIP, "txtIP", {180, 2130, 2880, 285});
    txtIP->setReadOnly(true);
    // The read-only result box is greyed through its Base colour.
    QPalette grey = txtIP->palette();
    grey.setColor(QPalette::Base, QColor(224, 224, 224));
    txtIP->setPalette(grey);
    PutLabel(lblTraceMPing, "lblTraceMPing", QStringLiteral("Trace Route"), 180, 2535);

    CreateList();
    CreateProtocolFrame();
    CreateTcpChoice();
    PutButton(cmdSave, "cmdSave", QStringLiteral("Save..."), {5880, 4005, 1335, 345});
    PutButton(cmdClose, "cmdClose", QStringLiteral("Close"), {5880, 5160, 1335, 345});
    CreateStatusBar();
    lblStatistics->setTextFormat(Qt::PlainText);
    Put(lblStatistics, "lblStatistics", {1440, 2535, 4380, 210});
    PutButton(cmdGraph, "cmdGraph", QStringLiteral("Graph..."), {5880, 1290, 1335, 285});
    PutButton(cmdMonitor, "cmdMonitor", QStringLiteral("Monitor"), {5272, 1290, 645, 285});
    // Has to follow CreateList, since it connects to the list's model.
    StampNewRows();

    tmrAutoClose->setObjectName(QStringLiteral("tmrAutoClose"));
    // Nothing here starts the timer; only closeEvent does.
    tmrAutoClose->setInterval(kAutoCloseIntervalMs);
}

void frmMain::CreateList()
{
    Put(lvTrace, "lvTrace", {180, 2760, 5640, 2745});
    lvTrace->setFont(FontOf(QStringLiteral("Courier New"), 9));
    lvTrace->setHeaderLabels({QStringLiteral("Hop"), QStringLiteral("IP"), QStringLiteral("Host"),
                              QStringLiteral("Time")});
    const double dpi = twips::Dpi(*lvTrace);
    // Column widths in design units, converted at the list's own dpi.
    const int widths[] = {550, 1200, 2200, 800};
    for (int column = 0; column < 4; ++column)
        lvTrace->setColumnWidth(column, twips::ToPixels(widths[column], dpi));
}

// Every row keeps the moment it was added and the protocol of the command
// that added it, for the exports.
void frmMain::StampNewRows()
{
    connect(lvTrace->model(), &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        // A multi-ping uses the protocol chosen now; any other command uses the protocol recorded
        // when the trace started, so changing the choice mid-trace does not relabel its rows.
        const tracing::Protocol protocol = flags.multiPingRunning ? ChosenProtocol() : traceProtocol_;
        const RowStamp stamp{QDateTime::currentDateTime(), tracing::ProtocolName(protocol)};
        // The range is inclusive: inserting three rows at row 5 stamps rows 5, 6 and 7.
        for (int row = first; row <= last; ++row) StampRow(*lvTrace->topLevelItem(row), stamp);
    });
}

void frmMain::CreateProtocolFrame()
{
    Put(frameProtocol, "frameProtocol", {5880, 2670, 1335, 825});
    frameProtocol->setTitle(QStringLiteral("Protocol"));
    const char* names[] = {"opProtocol0", "opProtocol1"};
    const QString texts[] = {QStringLiteral("UDP"), QStringLiteral("ICMP")};
    const int lefts[] = {105, 690};
    for (int index = 0; index < 2; ++index) {
        QPushButton* option = opProtocol[size_t(index)];
        PutButton(option, names[index], texts[index], {lefts[index], 270, 510, 390});
        option->setCheckable(true);
        // The group ids equal the indices in opProtocol, so id 0 is UDP and id 1 ICMP.
        opProtocolGroup->addButton(option, index);
    }
    opProtocolGroup->setExclusive(true);
    // Exclusivity keeps exactly one option down; UDP is down at first.
    opProtocol[0]->setChecked(true);
}

// Placed under Save by the layout pass.
void frmMain::CreateTcpChoice()
{
    QPushButton* tcp = opProtocol[2];
    PutButton(tcp, "opProtocol2", QStringLiteral("&TCP"), {5985, 4080, 510, 390});
    tcp->setCheckable(true);
    // TCP joins the same exclusive group with id 2, though its button sits outside the frame.
    opProtocolGroup->addButton(tcp, 2);
    Put(txtTcpPort, "txtTcpPort", {6570, 4132, 540, 285});
    // Ports from 1 to 65535; 0 is not accepted.
    txtTcpPort->setRange(1, 65535);
    txtTcpPort->setValue(tracing::kDefaultTcpPort);
    txtTcpPort->setButtonSymbols(QAbstractSpinBox::NoButtons);
    txtTcpPort->setToolTip(QStringLiteral("TCP port"));
    txtTcpPort->setVisible(false);
    // The port box follows the TCP button's checked state, hidden while UDP or ICMP is chosen.
    connect(tcp, &QPushButton::toggled, txtTcpPort, &QWidget::setVisible);
}

void frmMain::CreateStatusBar()
{
    Put(sbInfo, "sbInfo", {0, 6030, kClientWidth, 270});
    // The height is fixed, so resizeEvent can dock the bar using that height.
    sbInfo->setFixedHeight(twips::ToPixels(270, twips::Dpi(*sbInfo)));
    auto* panel = new QLabel(QStringLiteral("Idle"), sbInfo);
    panel->setObjectName(QLatin1String(kStatusKey));
    panel->setTextFormat(Qt::PlainText);
    panel->setContentsMargins(3, 0, 3, 0);
    sbInfo->addWidget(panel, 1);
    // Registered for statusPanel, whose map lookup throws std::out_of_range for any other key.
    statusPanels_[QLatin1String(kStatusKey)] = panel;
}

void frmMain::ConnectHandlers()
{
    connect(cmdTrace, &QPushButton::clicked, this, &frmMain::cmdTrace_Click);
    connect(cmdPing, &QPushButton::clicked, this, &frmMain::cmdPing_Click);
    connect(cmdMPing, &QPushButton::clicked, this, &frmMain::cmdMPing_Click);
    connect(cmdMonitor, &QPushButton::clicked, this, &frmMain::cmdMonitor_Click);
    connect(cmdSave, &QPushButton::clicked, this, &frmMain::cmdSave_Click);
    // Graph goes straight to the ping monitor, not through a handler of this window.
    connect(cmdGraph, &QPushButton::clicked, pingMonitor, &PingMonitor::ShowGraph);
    connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);
    // Each timeout repeats the close request until closeEvent accepts it and stops the timer.
    connect(tmrAutoClose, &QTimer::timeout, this, &QWidget::close);
    // Editing the host name makes the shown address and result stale, so both are reset.
    connect(txtDomain, &QLineEdit::textChanged, this, [this] {
        txtIP->clear();
        lblResult->setText(QStringLiteral("Result"));
    });
    // The list may refuse the focus; that is of no consequence.
    connect(opProtocolGroup, &QButtonGroup::idClicked, this, [this] { lvTrace->setFocus(); });
}

void frmMain::Load()
{
    // With the constants above, the caption reads "Hopscan 1.1.8".
    setWindowTitle(QStringLiteral("Hopscan %1.%2.%3")
                       .arg(kVersionMajor)
                       .arg(kVersionMinor)
                       .arg(kVersionRevision));
    // Clears the placeholder that sized lblPing.
    lblPing->clear();
    // The native window knows its frame once it exists; centring uses the outer size.
    create();
    RestorePlacement();
    auto settings = OpenPreferences();
    txtDomain->setText(settings->value(QStringLiteral("DomainName"), QString()).toString());
    // StoredProtocol turns the stored text into an index into opProtocol; checking that button
    // unchecks the others through the exclusive group.
    opProtocol[size_t(StoredProtocol(settings->value(QStringLiteral("Protocol"), true).toString()))]->setChecked(true);
    txtTcpPort->setValue(StoredTcpPort(settings->value(QStringLiteral("TcpPort")).toString()));
    LoadHostCache(hostCache, hostCacheFile_);
}

void frmMain::RestorePlacement()
{
    auto settings = OpenPreferences();
    const std::optional<double> storedLeft = ReadNumber(*settings, QStringLiteral("wsL"), -1);
    // A missing left edge, or -1, means no placement was stored, so the window is centred.
    if (!storedLeft || *storedLeft == -1) {
        CentreOnScreen();
        return;
    }
    const auto left = ReadNumber(*settings, QStringLiteral("wsL"));
    const auto top = ReadNumber(*settings, QStringLiteral("wsT"));
    const auto width = ReadNumber(*settings, QStringLiteral("wsW"));
    const auto height = ReadNumber(*settings, QStringLiteral("wsH"));
    // If any of the four values fails to read as a number, the window is centred.
    if (!left || !top || !width || !height) {
        CentreOnScreen();
        return;
    }
    // Junk (not finite, huge, tiny, mostly off every screen) opens centred at design size.
    const std::optional<QRect> placement =
        UsablePlacement({*left, *top, *width, *height}, PlacementLimitsOf(*this));
    if (!placement) {
        CentreOnScreen();
        return;
    }
    move(placement->topLeft());
    resize(placement->size());
}

void frmMain::CentreOnScreen()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the window keeps its current position.
    if (!screen) return;
    const double dpi = twips::Dpi(*this);
    const QRect area = screen->geometry();
    // Centres the outer size within the screen's full geometry, not its available area, working in
    // design units: a screen 12000 units wide and a window 8000 wide give a left edge of 2000.
    const int left = (twips::FromPixels(area.width(), dpi) - twips::OuterWidth(*this)) / 2;
    const int top = (twips::FromPixels(area.height(), dpi) - twips::OuterHeight(*this)) / 2;
    move(area.x() + twips::ToPixels(left, dpi), area.y() + twips::ToPixels(top, dpi));
}

// Values are stored as text. The geometry goes in design units at the current dpi under the keys
// RestorePlacement reads; x and y are the frame's outer position, width and height the client
// size.
void frmMain::SavePreferences()
{
    auto settings = OpenPreferences();
    const double dpi = twips::Dpi(*this);
    const auto asText = [dpi](int pixels) { return QString::number(twips::FromPixels(pixels, dpi)); };
    settings->setValue(QStringLiteral("DomainName"), txtDomain->text());
    settings->setValue(QStringLiteral("Protocol"), ProtocolText(ChosenProtocol()));
    settings->setValue(QStringLiteral("TcpPort"), QString::number(txtTcpPort->value()));
    settings->setValue(QStringLiteral("wsL"), asText(x()));
    settings->setValue(QStringLiteral("wsT"), asText(y()));
    settings->setValue(QStringLiteral("wsW"), asText(width()));
    settings->setValue(QStringLiteral("wsH"), asText(height()));
}

QLabel& frmMain::statusPanel(const QString& key)
{
    return *statusPanels_.at(key);
}

void frmMain::SetCommandsEnabled(const bool& enabled)
{
    for (QPushButton* button : {cmdClose, cmdSave, cmdMPing, cmdMonitor, cmdTrace, cmdPing}) button->setEnabled(enabled);
    txtTcpPort->setEnabled(enabled);
}

void frmMain::closeEvent(QCloseEvent* event)
{
    // The abort flag is set first, so the loop of any running command ends.
    flags.abortRequested = true;
    if (CommandRunning()) {
        // The running loop sees the abort and ends; the timer asks again until then.
        tmrAutoClose->start();
        event->ignore();
        return;
    }
    // Once nothing runs, retrying stops, the route monitor window closes if one was made, and the
    // cache and preferences are saved; closed_ tells a command still on the stack to end.
    tmrAutoClose->stop();
    if (routeMonitor) routeMonitor->close();
    SaveHostCache(hostCache, hostCacheFile_);
    SavePreferences();
    closed_ = true;
    event->accept();
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    // Key preview: every key of this window passes here before the control
    // with the focus gets it. Only its first receiver counts, so a key that
    // travels on to the parents is not seen twice.
    if (event->type() == QEvent::KeyPress && watched == pingMonitor->graph() &&
        static_cast<const QKeyEvent&>(*event).key() == Qt::Key_Escape) {
        // ESC over the graph stops a running command as it would here; with
        // none running it closes the graph, never this window.
        if (CommandRunning())
            flags.abortRequested = true;
        else
            pingMonitor->graph()->close();
        return true;
    }
    // Only the key's first receiver counts: the focus widget, or the window itself when nothing
    // has the focus.
    if (event->type() == QEvent::KeyPress && watched == (focusWidget() ? focusWidget() : this)) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (key.key() == Qt::Key_Escape) {
            flags.abortRequested = true;
            // ESC always requests an abort, but clicks Close only while Close has the cancel role,
            // so during a trace or multi-ping it stops the command without closing the window.
            if (closeHasCancelRole_) cmdClose->click();
        } else if (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) {
            // Enter is consumed here, so no other receiver acts on it.
            DefaultButtonFor(focusWidget())->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QPushButton* frmMain::DefaultButtonFor(QWidget* focused) const
{
    // As in any dialog, a command button with the focus takes Enter itself.
    for (QPushButton* button : {cmdPing, cmdMPing, cmdMonitor, cmdSave, cmdClose, cmdGraph})
        if (focused == button) return button;
    // Any other focus, such as the host-name box, sends Enter to Trace.
    return cmdTrace;
}

bool frmMain::event(QEvent* event)
{
    // A label's text changed: the labels size themselves to their text.
    if (event->type() == QEvent::LayoutRequest) FitLabelsToText();
    return QWidget::event(event);
}

void frmMain::FitLabelsToText()
{
    // Each label is resized to fit its current text.
    for (QLabel* label : {Label1, lblResult, lblPing, lblTraceMPing}) label->adjustSize();
}

void frmMain::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The status bar is docked at the bottom of the client area.
    sbInfo->setGeometry(0, height() - sbInfo->height(), width(), sbInfo->height());
    LayOutControls({*this, *frameProtocol, *lvTrace, *cmdClose, *cmdSave, *picLogo, *shpPicBack,
                    *shpPicDiv, *sbInfo, *cmdGraph, *lblStatistics, *cmdMPing, *cmdMonitor, *opProtocol[2], *txtTcpPort});
}
