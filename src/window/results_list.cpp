/*
 * Adds and styles rows in the results list. Every row is appended through AppendRow, which scrolls
 * to it. AddResultRow also fills the Host cell from the host cache and sizes the columns.
 * AddColouredRow wraps either way of adding in a window-update lock while it colours the first
 * column and copies that colour to the other cells. Row indices taken from callers are 1-based and
 * map to topLevelItem(index - 1). StampRow packs each row's creation time and protocol tag for the
 * exporters, and RowStampOf unpacks them.
 */
#include "window/results_list.h"

#include "platform/gui/list_view.h"
#include "platform/gui/gui_runtime.h"
#include "platform/runtime.h"
#include "platform/gui/user32.h"
#include "resolution/host_cache.h"

#include <cmath>
#include <cstdio>

namespace {

const QColor kFastColour(0, 160, 0);
const QColor kMediumColour(0, 0, 180);
const QColor kSlowColour(180, 0, 0);

// The numeric value of the text's leading part: blanks, an optional sign,
// digits and a fraction; anything else ends it. "14:05:09" reads as 14.
double LeadingNumber(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t'))) ++i;
    QString number;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) number += text[i++];
    bool seenPoint = false;
    // A second point ends the number, so "1.2.3" reads as 1.2; text with no digits leaves an empty
    // or sign-only string whose conversion fails and gives 0.
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('.') && !seenPoint) seenPoint = true;
        else if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        number += c;
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    return ok ? value : 0;
}

// Rows of one colour share one brush: a day of rows holds three, not 86,400.
QBrush BrushOf(const QColor& colour)
{
    // Each of the three band colours has one static brush; any other colour gets a new brush per
    // row.
    static const QBrush shared[] = {kFastColour, kMediumColour, kSlowColour};
    for (const QBrush& brush : shared)
        if (brush.color() == colour) return brush;
    return colour;
}

// Appends a row with this Host cell and shows it.
ListItem* AppendRow(ListView& lvTrace, const QString& firstColumnText, const QString& addressText,
                    const QString& hostText, const QString& timeText)
{
    ListItem* row = lvTrace.AddRow({firstColumnText, addressText, hostText, timeText});
    lvTrace.scrollToItem(row);
    return row;
}

// The timed-row sequence around `addRow`, which appends the row.
template <class AddRow>
void AddColouredRow(ListView& lvTrace, const QColor& colour, const AddRow& addRow)
{
    // Drawing is held off until the row and all its cells carry their colour; passing null
    // releases the lock.
    user32::LockWindowUpdate(&lvTrace);
    ListItem* row = addRow();
    row->setForeground(0, BrushOf(colour));
    // The row was appended last; asking the list for its index would scan every row.
    const int last = lvTrace.topLevelItemCount() - 1;
    // The last-row check is the usual case; the full index search runs only for a row that is not
    // last.
    const int index = lvTrace.topLevelItem(last) == row ? last : lvTrace.indexOfTopLevelItem(row);
    // ColorRowSubItems takes a 1-based index, hence the + 1.
    ColorRowSubItems(lvTrace, index + 1);
    user32::LockWindowUpdate(nullptr);
}

}  // namespace

ListItem* AddResultRow(ResultsList& list, const QString& firstColumnText,
                              const QString& addressText, const QString& timeText)
{
    // The placeholder is replaced in both branches below. "3" or "12" gets the cached name, while
    // "0", "-1" or text such as "Tracing" gets an empty cell.
    ListItem* row = AppendRow(list.lvTrace, firstColumnText, addressText, QStringLiteral("(resolving...)"), timeText);
    // Only hop and ping rows with a positive first column name their host.
    if (LeadingNumber(firstColumnText) > 0)
        row->setText(2, LookupCachedHostName(list.hostCache, addressText, true));
    else
        row->setText(2, QString());
    AutoSizeColumns(list.lvTrace);
    return row;
}

void ColorRowSubItems(ListView& lvTrace, int rowIndex)
{
    ListItem* row = lvTrace.topLevelItem(rowIndex - 1);
    if (!row) return;
    // Column 0's brush is copied to columns 1 and up, so a row whose first column was never
    // coloured copies its default.
    for (int column = 1; column < row->columnCount(); ++column) row->setForeground(column, row->foreground(0));
}

void AutoSizeColumns(ListView& lvTrace)
{
    const int columns = lvTrace.columnCount();
    for (int column = 0; column < columns; ++column) {
        // Events are pumped before each column, so other queued work, including repaints, may run
        // partway through the sizing.
        platform::PumpEvents();
        // LVSCW_AUTOSIZE_USEHEADER sizes the column to the wider of its contents and its header
        // text.
        user32::SendMessageA(&lvTrace, user32::LVM_SETCOLUMNWIDTH, uintptr_t(column),
                             user32::LVSCW_AUTOSIZE_USEHEADER);
    }
}

QColor RowColor(float milliseconds)
{
    // Exactly 200 is fast and exactly 400 is medium; 200.5 is medium and 400.1 is slow.
    if (milliseconds <= 200.0f) return kFastColour;
    if (milliseconds <= 400.0f) return kMediumColour;
    return kSlowColour;
}

QColor RowColor(int32_t milliseconds)
{
    // Whole milliseconds, so 400 is medium and 401 is slow.
    if (milliseconds <= 200) return kFastColour;
    if (milliseconds <= 400) return kMediumColour;
    return kSlowColour;
}

void AddTimedRow(ResultsList& list, const QString& firstColumnText, const QString& addressText,
                 const QString& timeText, const QColor& colour)
{
    AddColouredRow(list.lvTrace, colour, [&] { return AddResultRow(list, firstColumnText, addressText, timeText); });
}

void AddTimedRowAwaitingHost(ListView& lvTrace, const QString& firstColumnText, const QString& addressText,
                             const QString& timeText, const QColor& colour)
{
    AddColouredRow(lvTrace, colour, [&] {
        // No host lookup here; the Host cell stays empty until SetRowHost fills it by row number.
        ListItem* row = AppendRow(lvTrace, firstColumnText, addressText, QString(), timeText);
        AutoSizeColumns(lvTrace);
        return row;
    });
}

void SetRowHost(ListView& lvTrace, int rowIndex, const QString& hostName)
{
    // rowIndex is 1-based; 0 or a row past the end finds no item and changes nothing.
    ListItem* row = lvTrace.topLevelItem(rowIndex - 1);
    if (!row) return;
    row->setText(2, hostName);
    AutoSizeColumns(lvTrace);
}

namespace {
// A row's protocol as its tag: 0 for none, else 1 + its place here.
const QLatin1String kTaggedProtocols[] = {QLatin1String("UDP"), QLatin1String("ICMP"), QLatin1String("TCP")};
}  // namespace

void StampRow(ListItem& row, const RowStamp& stamp)
{
    quint8 tag = 0;
    for (quint8 place = 0; place < std::size(kTaggedProtocols); ++place)
        if (stamp.protocol == kTaggedProtocols[place]) tag = place + 1;
    row.setAdded(stamp.added.toMSecsSinceEpoch(), tag);
}

RowStamp RowStampOf(const ListItem& row)
{
    // A row that was never stamped reads back as an empty stamp.
    if (row.addedMSecs() == 0) return {};
    // A tag outside 1..3 reads back as no protocol.
    const QString protocol = row.tag() >= 1 && row.tag() <= std::size(kTaggedProtocols)
                                 ? QString(kTaggedProtocols[row.tag() - 1])
                                 : QString();
    return {QDateTime::fromMSecsSinceEpoch(row.addedMSecs()), protocol};
}

void AddMessageRow(ResultsList& list, const QString& message)
{
    // No colour is set, so the row keeps the list's default text colour.
    AddResultRow(list, message, QStringLiteral(" "), QStringLiteral(" "));
}
