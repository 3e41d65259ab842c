#include "platform/gui/list_view.h"
#include "resolution/host_cache.h"
#include "window/results_list.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// The three bands RowColor is expected to return: green up to 200, blue up to 400, red above.
const QColor kGreen(0, 160, 0), kBlue(0, 0, 180), kRed(180, 0, 0);

// list is built from tree and cache, so those two members must stay declared before it.
class ResultsListTest : public ::testing::Test {
protected:
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    HostCache cache;
    ListView tree;
    ResultsList list{tree, cache};

    void SetUp() override
    {
        // Four headers, matching the four columns that cells() reads.
        tree.setHeaderLabels({"Hop", "IP", "Host", "Time"});
        dns.add("gw.test", "192.0.2.1");
    }
    // The row must be in range, since QTreeWidget::topLevelItem gives a null item past the end.
    QStringList cells(int row) const
    {
        QStringList texts;
        for (int c = 0; c < 4; ++c) texts << tree.topLevelItem(row)->text(c);
        return texts;
    }
};

// The expected texts use two decimals and round half-way values to the even digit (0.125 to
// "0.12", 0.375 to "0.38"). A tiny negative loses its sign ("0.00"), and an eight-digit value
// switches to exponent form.
TEST(FormatMilliseconds, Examples)
{
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {12.5f, "12.50"}, {12.0f, "12.00"},  {0.0f, "0.00"},     {9999.0f, "9999.00"}, {3.14159f, "3.14"},
        {0.004f, "0.00"}, {-1.0f, "-1.00"},  {0.25f, "0.25"},    {0.125f, "0.12"},     {0.375f, "0.38"},
        {-0.004f, "0.00"}, {0.5f, "0.50"},   {299.99f, "299.99"}, {1234567.0f, "1234567.00"},
        {12345678.0f, "1.234568E+07"},  // seven significant digits of a single
    };
    // Streaming the value names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(FormatMilliseconds(c.value, 2), c.text) << c.value;
}

// A value on a bound takes the lower band: 200 is green and 400 is blue. The int32_t overload
// moves up at 201 and 401.
TEST(RowColourRule, BoundsBelongToTheLowerBand)
{
    struct Case {
        float time;
        QColor colour;
    } cases[] = {{0, kGreen}, {200, kGreen}, {200.01f, kBlue}, {400, kBlue}, {400.5f, kRed}, {9999, kRed}};
    for (const Case& c : cases) EXPECT_EQ(RowColor(c.time), c.colour) << c.time;
    EXPECT_EQ(RowColor(int32_t(200)), kGreen);
    EXPECT_EQ(RowColor(int32_t(201)), kBlue);
    EXPECT_EQ(RowColor(int32_t(400)), kBlue);
    EXPECT_EQ(RowColor(int32_t(401)), kRed);
}

// RowColor(250) is the blue band. AddTimedRow must paint all four cells with it and fill Host by
// reverse lookup. Updates must be left enabled afterwards.
TEST_F(ResultsListTest, TimedRowIsColouredInEveryCell)
{
    AddTimedRow(list, "1", "192.0.2.1", "250.00ms", RowColor(250.0f));
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(cells(0), (QStringList{"1", "192.0.2.1", "gw.test", "250.00ms"}));
    for (int c = 0; c < 4; ++c) EXPECT_EQ(tree.topLevelItem(0)->foreground(c).color(), kBlue) << c;
    EXPECT_TRUE(tree.updatesEnabled());
}

// The third row is checked. The message fills Hop, IP and Time hold one space, and Host stays
// empty without a lookup. Message cells carry no foreground brush.
TEST_F(ResultsListTest, MessageRowHasBlankCellsAndNoLookup)
{
    for (const char* message : {"Done", "Aborted!", "Host Unreachable!", "ERROR!"}) AddMessageRow(list, message);
    EXPECT_EQ(cells(2), (QStringList{"Host Unreachable!", " ", "", " "}));
    EXPECT_EQ(dns.reverseLookups, 0);
    EXPECT_EQ(tree.topLevelItem(0)->foreground(1).style(), Qt::NoBrush);
}

// A clock time, zero, a negative or plain text gets no host. A positive number gets one, even with
// a leading space or a fraction.
TEST_F(ResultsListTest, HostIsLookedUpOnlyForPositiveFirstColumn)
{
    struct Case {
        const char* first;
        const char* host;
    } cases[] = {{"00:12:07", ""}, {"0", ""}, {"-3", ""}, {"Done", ""}, {"14:05:09", "gw.test"},
                 {"7", "gw.test"}, {" 2", "gw.test"}, {"0.5", "gw.test"}};
    for (const Case& c : cases) {
        AddResultRow(list, c.first, "192.0.2.1", "1.00ms");
        // Each case reads the row it just added, the last one.
        EXPECT_EQ(tree.topLevelItem(tree.topLevelItemCount() - 1)->text(2), c.host) << c.first;
    }
    // Four cases qualify for a lookup, yet only one reverse lookup reaches the service.
    EXPECT_EQ(dns.reverseLookups, 1);  // the cache answers after the first lookup
}

TEST_F(ResultsListTest, UnresolvedHostShowsMarker)
{
    AddResultRow(list, "3", "192.0.2.200", "1.00ms");
    EXPECT_EQ(tree.topLevelItem(0)->text(2), "*");
}

TEST_F(ResultsListTest, NoCellIsCutShort)
{
    tree.setFont(QFont("Courier New", 9));  // fractional glyph advances, as in the window
    // The longest time text is "(no response)", so the Time column must grow for it.
    for (const char* time : {"0.03ms", "20.00ms", "458.00ms", "(no response)"})
        AddResultRow(list, "1", "192.0.2.1", time);
    // Qt's own measure of what each column needs to show its cells whole.
    const QAbstractItemView& view = tree;
    // The call goes through the QAbstractItemView reference, which still runs the view's own
    // override of the virtual.
    for (int c = 0; c < 4; ++c) EXPECT_GE(tree.columnWidth(c), view.sizeHintForColumn(c)) << c;
}

TEST_F(ResultsListTest, ColumnsFitWidestCellAndHeader)
{
    // The long message sits in column 0, while IP and Time hold a single space.
    AddResultRow(list, "Host Unreachable!", " ", " ");
    const QFontMetrics metrics(tree.font());
    EXPECT_GE(tree.columnWidth(0), metrics.horizontalAdvance("Host Unreachable!"));
    EXPECT_GE(tree.columnWidth(1), metrics.horizontalAdvance("IP"));
    // Column 1 is sized from its header "IP", not from the long text in column 0.
    EXPECT_LT(tree.columnWidth(1), metrics.horizontalAdvance("Host Unreachable!"));
    // Emptying the list forgets the widths it measured.
    tree.clear();
    AddResultRow(list, "1", "192.0.2.1", "1.00ms");
    // After clear(), column 0 is measured only from the new short row.
    EXPECT_LT(tree.columnWidth(0), metrics.horizontalAdvance("Host Unreachable!"));
}

TEST_F(ResultsListTest, RowsStandAsCloseAsInATreeView)
{
    QFont courier("Courier New");
    courier.setPointSizeF(9);
    // A plain QTreeWidget with the same font and no root decoration sets the expected row step and
    // header height.
    QTreeWidget reference;
    reference.setFont(courier);
    reference.setRootIsDecorated(false);
    for (int i = 0; i < 2; ++i) new QTreeWidgetItem(&reference, QStringList{"1", "192.0.2.1", "gw.test", "1.00ms"});
    tree.setFont(courier);
    AddResultRow(list, "1", "192.0.2.1", "1.00ms");
    AddResultRow(list, "2", "192.0.2.1", "1.00ms");
    reference.resize(300, 200);
    tree.resize(300, 200);
    reference.show();
    tree.show();
    // Both views must be shown and have run their events before row geometry can be compared.
    QCoreApplication::processEvents();
    const int treeStep = reference.visualItemRect(reference.topLevelItem(1)).top() -
                         reference.visualItemRect(reference.topLevelItem(0)).top();
    EXPECT_EQ(tree.rowViewportPosition(1) - tree.rowViewportPosition(0), treeStep);
    EXPECT_EQ(tree.header()->height(), reference.header()->height());
}

TEST_F(ResultsListTest, RowsBeyondSixteenBitIndexCanBeColoured)
{
    // 40000 rows go past the largest signed 16-bit index, 32767.
    for (int i = 0; i < 40000; ++i) tree.AddRow({"x", "y", "z", "w"});
    tree.topLevelItem(39999)->setForeground(0, kRed);
    // Given 40000, the call must reach row index 39999 and spread its column-0 colour to column 3.
    ColorRowSubItems(tree, 40000);
    EXPECT_EQ(tree.topLevelItem(39999)->foreground(3).color(), kRed);
}

}  // namespace
