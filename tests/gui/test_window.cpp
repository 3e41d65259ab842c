/*
 * GoogleTest cases that open the main window offscreen through WindowFixture and check its
 * start-up state, how it restores stored placement and protocol, its key handling and its closing
 * behaviour. Stored placement values are twips, converted at 15 per pixel at 96 DPI, so "1500"
 * means 100 px. Each case that opens the window more than once first clears the preferences, so
 * stored values from one case cannot leak into the next. The file-scope helpers build expected
 * positions, compare file times and make fixed-width host cache entries.
 */
#include "window_fixture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QScreen>
#include <QSignalSpy>
#include <sys/stat.h>

namespace {

// Design client size: 7710 x 6300 twips at 96 DPI.
const QSize kDesignSize(514, 420);

// Top-left that centres a frame of the given outer size on the primary screen; integer division
// truncates, so an 800 x 600 screen and a 530 x 461 frame give (135, 69).
QPoint Centred(const QSize& outer)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    return screen.topLeft() +
           QPoint((screen.width() - outer.width()) / 2, (screen.height() - outer.height()) / 2);
}

// A failed stat records a test failure but still returns, giving the zeroed time from the
// value-initialised struct.
timespec ModificationTime(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mtim;
}

// True when a is at or before b; equal times pass, so two writes within the same timestamp tick do
// not fail the order check.
bool NotLater(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// leftJustified pads with spaces up to length but does not cut longer text.
QString Padded(const char* text, int length)
{
    return QString::fromLatin1(text).leftJustified(length, QLatin1Char(' '));
}

// Name and address are padded to the entry's fixed field widths, so they compare equal to entries
// read back from the cache file.
HostCacheEntry Entry(const char* name, const char* address)
{
    return {Padded(name, HostCacheEntry::kHostNameLength), Padded(address, HostCacheEntry::kAddressLength),
            46000, 0};
}

class WindowTest : public WindowFixture {
protected:
    // Focus is set first because the window's Enter and Escape handling depends on which control
    // has the focus.
    void PressKey(QWidget& focus, Qt::Key key)
    {
        focus.setFocus();
        QTest::keyClick(&focus, key);
    }
};

// With empty preferences the window must open at its design size, centred, with UDP chosen and the
// close timer stopped.
TEST_F(WindowTest, FirstStartOpensCentredEmptyWithUdp)
{
    frmMain& w = Open();
    // The twips-to-pixel figures in every expectation below assume 96 DPI.
    ASSERT_EQ(w.logicalDpiX(), 96);
    EXPECT_EQ(w.windowTitle(), "Hopscan 1.1.8");
    EXPECT_EQ(w.size(), kDesignSize);
    EXPECT_EQ(w.pos(), Centred(w.frameGeometry().size()));
    EXPECT_EQ(Find<QLineEdit>("txtDomain").text(), "");
    EXPECT_EQ(Find<QLabel>("lblPing").text(), "");
    EXPECT_TRUE(Find<QPushButton>("opProtocol0").isChecked());
    EXPECT_FALSE(Find<QPushButton>("opProtocol1").isChecked());
    EXPECT_EQ(w.statusPanel("pStatus").text(), "Idle");
    // statusPanel must return the very label held by the status bar, not a copy.
    EXPECT_EQ(&w.statusPanel("pStatus"), w.sbInfo->findChild<QLabel*>("pStatus"));
    EXPECT_FALSE(w.tmrAutoClose->isActive());
    EXPECT_EQ(w.tmrAutoClose->interval(), 500);
    for (const char* name : {"txtDomain", "txtIP", "cmdTrace", "cmdPing", "cmdMPing", "cmdMonitor", "cmdSave", "cmdClose",
                             "lvTrace", "sbInfo", "opProtocol0", "opProtocol1", "frameProtocol",
                             "tmrAutoClose", "picLogo", "shpPicBack", "shpPicDiv", "lblTraceMPing",
                             "lblPing", "lblResult", "Label1"})
        EXPECT_NE(w.findChild<QObject*>(name), nullptr) << name;
}

// 1500 / 15 = 100 and 1200 / 15 = 80 give the position; 9000 and 7500 give 600 x 500. A stored
// Protocol of "0" selects the second button.
TEST_F(WindowTest, RestoresStoredPlacementTargetAndProtocol)
{
    Store({{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "7500"},
           {"DomainName", "gw.test"}, {"Protocol", "0"}});
    frmMain& w = Open();
    EXPECT_EQ(w.pos(), QPoint(100, 80));
    EXPECT_EQ(w.size(), QSize(600, 500));
    EXPECT_EQ(w.txtDomain->text(), "gw.test");
    EXPECT_FALSE(w.opProtocol[0]->isChecked());
    EXPECT_TRUE(w.opProtocol[1]->isChecked());
}

// Only the exact text "2" chooses TCP. Text that reads as false, such as "0", "false" or "0.0",
// chooses ICMP, and anything else, including "-1", "2.0" and " 2", falls back to UDP.
TEST_F(WindowTest, StoredProtocolTextChoosesExactlyOneButton)
{
    struct Case {
        const char* stored;  // nullptr: never stored
        size_t chosen;       // 0 UDP, 1 ICMP, 2 TCP
    } cases[] = {{nullptr, 0}, {"1", 0},     {"0", 1},     {"True", 0}, {"false", 1}, {"-1", 0},
                 {"0.0", 1},   {"maybe", 0}, {"", 0},      {"2", 2},    {"2.0", 0},   {" 2", 0}};
    for (const Case& c : cases) {
        // QSettings::remove with an empty key clears every key, so each case starts as a first
        // run.
        OpenPreferences()->remove(QString());
        if (c.stored) Store({{"Protocol", c.stored}});
        frmMain& w = Open();
        for (size_t index = 0; index < w.opProtocol.size(); ++index)
            EXPECT_EQ(w.opProtocol[index]->isChecked(), index == c.chosen) << (c.stored ? c.stored : "(absent)");
        // isVisibleTo checks whether the port box would be shown with the window, independent of
        // whether the window itself is visible.
        EXPECT_EQ(w.txtTcpPort->isVisibleTo(&w), c.chosen == 2) << (c.stored ? c.stored : "(absent)");
    }
}

// Only integers from 1 to 65535 are kept; zero, out-of-range, negative, empty and non-numeric text
// all give the default 80.
TEST_F(WindowTest, StoredTcpPortIsKeptWhenItIsAPort)
{
    const std::pair<const char*, int> cases[] = {{nullptr, 80}, {"443", 443}, {"65535", 65535}, {"0", 80},
                                                  {"65536", 80}, {"-22", 80},  {"http", 80},     {"", 80}};
    for (const auto& [stored, port] : cases) {
        OpenPreferences()->remove(QString());
        if (stored) Store({{"TcpPort", stored}});
        EXPECT_EQ(Open().txtTcpPort->value(), port) << (stored ? stored : "(absent)");
    }
}

TEST_F(WindowTest, AltTChoosesTcpAndShowsItsPortUnderSave)
{
    frmMain& w = Open();
    w.activateWindow();
    // Mnemonic shortcuts fire only in the active window, so the key would be lost without this
    // wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_FALSE(w.txtTcpPort->isVisible());
    w.txtDomain->setFocus();
    QTest::keyClick(w.txtDomain, Qt::Key_T, Qt::AltModifier);
    // A mnemonic clicks its button as a mouse would, a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.opProtocol[2]->isChecked(); }, 1000));
    EXPECT_FALSE(w.opProtocol[0]->isChecked());
    EXPECT_TRUE(w.txtTcpPort->isVisible());
    EXPECT_EQ(w.txtTcpPort->value(), 80);
    // The TCP button and its port must sit below Save, above Close, and within Save's horizontal
    // span.
    const QRect save = w.cmdSave->geometry();
    for (const QWidget* control : {static_cast<QWidget*>(w.opProtocol[2]), static_cast<QWidget*>(w.txtTcpPort)}) {
        EXPECT_GT(control->y(), save.bottom());
        EXPECT_LT(control->geometry().bottom(), w.cmdClose->y());
        EXPECT_GE(control->x(), save.x());
        EXPECT_LE(control->geometry().right(), save.right());
    }
    w.opProtocol[1]->click();
    EXPECT_FALSE(w.txtTcpPort->isVisible());
}

// Closing stores the TCP choice as "2" and the port as typed, and the next start restores both.
TEST_F(WindowTest, ClosingKeepsTcpAndItsPort)
{
    frmMain& w = Open();
    w.opProtocol[2]->click();
    w.txtTcpPort->setValue(8443);
    w.close();
    EXPECT_EQ(Stored("Protocol").toString(), "2");
    EXPECT_EQ(Stored("TcpPort").toString(), "8443");
    frmMain& again = Open();
    EXPECT_TRUE(again.opProtocol[2]->isChecked());
    EXPECT_EQ(again.txtTcpPort->value(), 8443);
}

// Every case must open at the design size and centred. Closing then stores 7710 x 6300 twips,
// which is 514 x 420 px.
TEST_F(WindowTest, UnusableStoredPlacementOpensCentredAtDesignSize)
{
    // The offscreen screen is 800 x 600 px = 12000 x 9000 twips.
    const std::map<QString, QString> cases[] = {
        {{"wsL", "-1"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "7500"}},  // -1 means never saved
        {{"wsL", "left"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "7500"}},
        {{"wsL", "1500"}},
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "wide"}, {"wsH", "7500"}},
        // Saved while minimised: far outside every screen.
        {{"wsL", "-480000"}, {"wsT", "-480000"}, {"wsW", "2400"}, {"wsH", "450"}},
        // On a screen that has gone: beyond the right edge of this one.
        {{"wsL", "30000"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "7500"}},
        // Edited by hand: values no window ever had.
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "1e9"}},
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "1e9"}, {"wsH", "1e9"}},
        {{"wsL", "inf"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "7500"}},
        {{"wsL", "1500"}, {"wsT", "nan"}, {"wsW", "9000"}, {"wsH", "7500"}},
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "inf"}, {"wsH", "7500"}},
        {{"wsL", "-1e9"}, {"wsT", "-1e9"}, {"wsW", "9000"}, {"wsH", "7500"}},
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "2147483648"}, {"wsH", "7500"}},
        {{"wsL", "2147483648"}, {"wsT", "2147483648"}, {"wsW", "9000"}, {"wsH", "7500"}},
        // Smaller than the window can be, or larger than the screen.
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "0"}, {"wsH", "-7500"}},
        {{"wsL", "1500"}, {"wsT", "1200"}, {"wsW", "1500"}, {"wsH", "7500"}},
        {{"wsL", "0"}, {"wsT", "0"}, {"wsW", "15000"}, {"wsH", "7500"}},
        // On the screen by a sliver only, or with the title edge above it.
        {{"wsL", "11700"}, {"wsT", "1200"}, {"wsW", "9000"}, {"wsH", "7500"}},
        {{"wsL", "1500"}, {"wsT", "-600"}, {"wsW", "9000"}, {"wsH", "7500"}},
    };
    for (const auto& stored : cases) {
        QStringList shown;
        for (const auto& [key, value] : stored) shown << key + "=" + value;
        // std::map orders the keys, so the label always reads wsH, wsL, wsT, wsW.
        const std::string label = shown.join(' ').toStdString();
        OpenPreferences()->remove(QString());
        Store(stored);
        frmMain& w = Open();
        EXPECT_EQ(w.size(), kDesignSize) << label;
        // frameGeometry is used because pos() is the top-left of the frame, not of the client
        // area.
        EXPECT_EQ(w.pos(), Centred(w.frameGeometry().size())) << label;
        // Closing writes back the window as it is, never the junk it was given.
        ASSERT_TRUE(w.close());
        EXPECT_EQ(Stored("wsW").toString(), "7710") << label;
        EXPECT_EQ(Stored("wsH").toString(), "6300") << label;
    }
}

// At (400, 300) a 600 x 500 window on an 800 x 600 screen shows 400 x 300 px, 40 % of its area, so
// the stored placement is kept.
TEST_F(WindowTest, StoredPlacementMostlyOnTheScreenIsKept)
{
    // Partly beyond the bottom right corner, but more than a quarter on it.
    Store({{"wsL", "6000"}, {"wsT", "4500"}, {"wsW", "9000"}, {"wsH", "7500"}});
    frmMain& w = Open();
    EXPECT_EQ(w.pos(), QPoint(400, 300));
    EXPECT_EQ(w.size(), QSize(600, 500));
}

// Escape with nothing running closes the window and writes one cache record and the preferences.
// Placement is stored in twips, 100 px becoming "1500", and ICMP is stored as "0".
TEST_F(WindowTest, EscapeWhileIdleClosesWritingCacheThenPreferences)
{
    frmMain& w = Open();
    w.hostCache.append(Entry("gw.test", "192.0.2.1"));
    w.move(100, 80);
    w.resize(600, 500);
    w.txtDomain->setText("gw.test");
    w.opProtocol[1]->setChecked(true);

    PressKey(*w.txtDomain, Qt::Key_Escape);

    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.flags.abortRequested);
    EXPECT_EQ(QFileInfo(cachePath()).size(), HostCache::kRecordLength);
    const std::map<QString, QString> expected = {{"DomainName", "gw.test"}, {"Protocol", "0"}, {"wsL", "1500"},
                                                 {"wsT", "1200"},           {"wsW", "9000"},   {"wsH", "7500"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(Stored(key).toString(), value) << key.toStdString();
    // The cache file must be written no later than the preferences file.
    EXPECT_TRUE(NotLater(ModificationTime(cachePath()), ModificationTime(OpenPreferences()->fileName())));

    // The next start comes back as it was left.
    frmMain& again = Open();
    EXPECT_EQ(again.pos(), QPoint(100, 80));
    EXPECT_EQ(again.size(), QSize(600, 500));
    EXPECT_EQ(again.txtDomain->text(), "gw.test");
    EXPECT_TRUE(again.opProtocol[1]->isChecked());
    ASSERT_EQ(again.hostCache.count(), 1);
    EXPECT_EQ(again.hostCache.entry(1).Address, Padded("192.0.2.1", HostCacheEntry::kAddressLength));
}

// With a probe running, Escape from any control only sets abortRequested; the window stays open
// and nothing is written.
TEST_F(WindowTest, EscapeWhileBusyOnlyRequestsAnAbortFromAnyControl)
{
    frmMain& w = Open();
    // What a running trace does to the window.
    w.flags.probeRunning = true;
    w.SetCommandsEnabled(false);
    w.SetCloseCancelRole(false);
    for (QWidget* focus : std::initializer_list<QWidget*>{w.txtDomain, w.lvTrace, w.opProtocol[1], w.txtIP}) {
        w.flags.abortRequested = false;
        PressKey(*focus, Qt::Key_Escape);
        EXPECT_TRUE(w.flags.abortRequested) << focus->objectName().toStdString();
    }
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.tmrAutoClose->isActive());
    EXPECT_EQ(QFileInfo(cachePath()).size(), 0);
    EXPECT_FALSE(Stored("wsL").isValid());
}

TEST_F(WindowTest, CloseWhileBusyWaitsForTheCommandToEnd)
{
    // A pointer to a member lets one loop cover both busy flags.
    for (bool CommandFlags::*busy : {&CommandFlags::probeRunning, &CommandFlags::multiPingRunning}) {
        OpenPreferences()->remove(QString());
        QFile::remove(cachePath());
        frmMain& w = Open();
        w.hostCache.append(Entry("gw.test", "192.0.2.1"));
        w.flags.*busy = true;

        // close() is refused while busy; it requests an abort and starts the 500 ms timer that
        // retries the close.
        EXPECT_FALSE(w.close());
        EXPECT_TRUE(w.flags.abortRequested);
        EXPECT_TRUE(w.tmrAutoClose->isActive());
        // 700 ms is longer than the 500 ms interval, so the refusal is checked across at least one
        // tick.
        QTest::qWait(700);  // at least one tick of the timer while still busy
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(QFileInfo(cachePath()).size(), 0);
        EXPECT_FALSE(Stored("wsL").isValid());

        w.flags.*busy = false;
        // The timer's next tick closes it; a loaded machine may take a while to tick.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000));
        EXPECT_FALSE(w.tmrAutoClose->isActive());
        EXPECT_EQ(QFileInfo(cachePath()).size(), HostCache::kRecordLength);
        EXPECT_TRUE(Stored("wsL").isValid());
    }
}

// Return and Enter from a text box, the list or a protocol button each click Trace once, so the
// count rises by one per key.
TEST_F(WindowTest, EnterPressesTheDefaultButtonFromAnyControl)
{
    frmMain& w = Open();
    QSignalSpy trace(w.cmdTrace, &QPushButton::clicked);
    QSignalSpy ping(w.cmdPing, &QPushButton::clicked);
    int expected = 0;
    for (QWidget* focus : std::initializer_list<QWidget*>{w.txtDomain, w.txtIP, w.lvTrace, w.opProtocol[0]}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            PressKey(*focus, key);
            EXPECT_EQ(trace.count(), ++expected) << focus->objectName().toStdString();
        }
    }
    // A command button with the focus takes Enter itself.
    PressKey(*w.cmdPing, Qt::Key_Return);
    EXPECT_EQ(ping.count(), 1);
    EXPECT_EQ(trace.count(), expected);

    // While a command runs the buttons are disabled and Enter starts nothing.
    w.SetCommandsEnabled(false);
    PressKey(*w.txtDomain, Qt::Key_Return);
    EXPECT_EQ(trace.count(), expected);
}

// Seven widgets switch together, the TCP port box included; the target box and protocol buttons
// stay enabled throughout.
TEST_F(WindowTest, SetCommandsEnabledSwitchesTheSixCommandButtonsAndTheTcpPortOnly)
{
    frmMain& w = Open();
    const QWidget* commands[] = {w.cmdClose, w.cmdSave, w.cmdMPing, w.cmdMonitor, w.cmdTrace, w.cmdPing, w.txtTcpPort};
    for (bool enabled : {false, true}) {
        w.SetCommandsEnabled(enabled);
        for (const QWidget* button : commands) EXPECT_EQ(button->isEnabled(), enabled);
        EXPECT_TRUE(w.txtDomain->isEnabled());
        EXPECT_TRUE(w.opProtocol[1]->isEnabled());
    }
}

// One typed character clears the IP box and resets the result label to "Result".
TEST_F(WindowTest, TypingATargetClearsThePreviousResult)
{
    frmMain& w = Open();
    w.txtIP->setText("192.0.2.1");
    w.lblResult->setText("IP Address");
    w.txtDomain->setFocus();
    QTest::keyClicks(w.txtDomain, "x");
    EXPECT_EQ(w.txtIP->text(), "");
    EXPECT_EQ(w.lblResult->text(), "Result");
}

// The sequence 1, 1, 0 checks that clicking a button already down keeps it down, that 1 - index
// names the other of the first two buttons, and that the focus moves to the list each time.
TEST_F(WindowTest, ChoosingAProtocolKeepsOneButtonDownAndFocusesTheList)
{
    frmMain& w = Open();
    w.txtDomain->setFocus();
    for (int index : {1, 1, 0}) {
        QTest::mouseClick(w.opProtocol[size_t(index)], Qt::LeftButton);
        EXPECT_TRUE(w.opProtocol[size_t(index)]->isChecked());
        EXPECT_FALSE(w.opProtocol[size_t(1 - index)]->isChecked());
        EXPECT_EQ(w.focusWidget(), w.lvTrace);
        w.txtDomain->setFocus();
    }
}

// Each label must widen to its size hint while its top-left stays where it was.
TEST_F(WindowTest, LabelsGrowWithTheTextTheCommandsGiveThem)
{
    frmMain& w = Open();
    for (QLabel* label : {w.lblResult, w.lblPing, w.lblTraceMPing}) {
        const QPoint place = label->pos();
        label->setText(QStringLiteral("a much longer text than at design time"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return label->width() >= label->sizeHint().width(); }, 1000))
            << label->objectName().toStdString();
        EXPECT_EQ(label->pos(), place);
    }
}

// The list must get a fixed-pitch 9 pt font and the text boxes an 8.25 pt proportional one,
// whichever families are installed.
TEST_F(WindowTest, FontsFallBackToInstalledLookalikes)
{
    frmMain& w = Open();
    EXPECT_DOUBLE_EQ(w.txtDomain->font().pointSizeF(), 8.25);
    EXPECT_DOUBLE_EQ(w.lvTrace->font().pointSizeF(), 9);
    EXPECT_TRUE(QFontInfo(w.lvTrace->font()).fixedPitch()) << QFontInfo(w.lvTrace->font()).family().toStdString();
    EXPECT_FALSE(QFontInfo(w.txtDomain->font()).fixedPitch());
}

// Plain text format keeps markup in replies from being rendered.
TEST_F(WindowTest, TextsFromTheNetworkAreNeverReadAsRichText)
{
    frmMain& w = Open();
    for (QLabel* label : {w.lblResult, w.lblPing, w.lblTraceMPing, w.Label1, &w.statusPanel("pStatus")})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

}  // namespace
