/*
 * Adds rows to the trace list, colours them by round-trip time and keeps each row's add time and
 * protocol packed in its item data. AddTimedRow is the usual entry: it adds the row through
 * AddResultRow, which fills the four columns, looks up a host only for numbered rows and resizes
 * the columns, then gives the first column a shared brush and copies it to the other columns.
 * StampRow and RowStampOf must agree on the packing: four counts per millisecond, with the
 * protocol in the two low bits.
 */
#include "results/results_list.h"

#include "platform/runtime.h"
#include "platform/user32.h"
#include "resolution/host_cache.h"

#include <QTreeWidget>
#include <cmath>
#include <cstdio>

namespace {

// The three row colours that RowColor picks from; BrushOf keeps one brush for each.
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
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        // Only the first "." is taken; a second one ends the number, so "1.2.3" reads as 1.2.
        if (c == QLatin1Char('.') && !seenPoint) seenPoint = true;
        else if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        number += c;
    }
    // Text with no digits, such as a message or a lone sign, does not parse and counts as 0.
    bool ok = false;
    const double value = number.toDouble(&ok);
    return ok ? value : 0;
}

// Seven significant digits, no trailing zeros, "." as separator: 12.5f -> "12.5".
QString ShortestSingleText(float value)
{
    if (value == 0) value = 0;  // no "-0"
    char text[32];
    std::snprintf(text, sizeof text, "%.7G", double(value));
    return QString::fromLatin1(text);
}

// Rows of one colour share one brush: a day of rows holds three, not 86,400.
QBrush BrushOf(const QColor& colour)
{
    static const QBrush shared[] = {kFastColour, kMediumColour, kSlowColour};
    for (const QBrush& brush : shared)
        if (brush.color() == colour) return brush;
    // Any colour other than the three gets a fresh brush of its own.
    return colour;
}

}  // namespace

QTreeWidgetItem* AddResultRow(ResultsList& list, const QString& firstColumnText,
                              const QString& addressText, const QString& timeText)
{
    auto* row = new QTreeWidgetItem(&list.lvTrace);
    row->setFlags(row->flags() | Qt::ItemNeverHasChildren);
    row->setText(0, firstColumnText);
    row->setText(1, addressText);
    // The host column holds a placeholder until the lookup below replaces it.
    row->setText(2, QStringLiteral("(resolving...)"));
    row->setText(3, timeText);
    list.lvTrace.scrollToItem(row);
    // Only hop and ping rows with a positive first column name their host.
    if (LeadingNumber(firstColumnText) > 0)
        row->setText(2, LookupCachedHostName(list.hostCache, addressText, true));
    else
        row->setText(2, QString());
    // Each added row resizes every column, so a long address or host widens its column at once.
    AutoSizeColumns(list.lvTrace);
    return row;
}

void ColorRowSubItems(QTreeWidget& lvTrace, int rowIndex)
{
    // rowIndex counts from 1, so 1 is the first row; an index outside the list does nothing.
    QTreeWidgetItem* row = lvTrace.topLevelItem(rowIndex - 1);
    if (!row) return;
    // Columns 1 onward take column 0's foreground, the colour AddTimedRow has just set.
    for (int column = 1; column < row->columnCount(); ++column) row->setForeground(column, row->foreground(0));
}

void AutoSizeColumns(QTreeWidget& lvTrace)
{
    const int columns = lvTrace.columnCount();
    for (int column = 0; column < columns; ++column) {
        platform::PumpEvents();
        // LVSCW_AUTOSIZE_USEHEADER sizes each column to fit both its header text and its widest
        // cell.
        user32::SendMessageA(&lvTrace, user32::LVM_SETCOLUMNWIDTH, uintptr_t(column),
                             user32::LVSCW_AUTOSIZE_USEHEADER);
    }
}

QString FormatMilliseconds(float value, int16_t decimals)
{
    // Exact halves go to the even digit (the default rounding mode).
    const double scale = std::pow(10.0, decimals);
    // For example, 3.14159 with 2 decimals scales to 314.159, rounds to 314 and comes back as
    // 3.14.
    const float rounded = float(std::nearbyint(double(value) * scale) / scale);
    const QString text = ShortestSingleText(rounded);
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point < 0) return text + QStringLiteral(".00");
    QString fraction = text.mid(point + 1);
    while (fraction.size() < decimals) fraction += QLatin1Char('0');
    return text.left(point) + QLatin1Char('.') + fraction;
}

QColor RowColor(float milliseconds)
{
    // The limits are inclusive: 200 ms is fast, 200.5 ms is medium and 400.5 ms is slow.
    if (milliseconds <= 200.0f) return kFastColour;
    if (milliseconds <= 400.0f) return kMediumColour;
    return kSlowColour;
}

QColor RowColor(int32_t milliseconds)
{
    // The same limits for whole milliseconds: 201 is the first medium value and 401 the first slow
    // one.
    if (milliseconds <= 200) return kFastColour;
    if (milliseconds <= 400) return kMediumColour;
    return kSlowColour;
}

void AddTimedRow(ResultsList& list, const QString& firstColumnText, const QString& addressText,
                 const QString& timeText, const QColor& colour)
{
    // The list's drawing is locked while the row is added and coloured, and released by the
    // nullptr call at the end.
    user32::LockWindowUpdate(&list.lvTrace);
    QTreeWidgetItem* row = AddResultRow(list, firstColumnText, addressText, timeText);
    row->setForeground(0, BrushOf(colour));
    // The row was appended last; asking the list for its index would scan every row.
    const int last = list.lvTrace.topLevelItemCount() - 1;
    // indexOfTopLevelItem, the scan, runs only when the last item is not this row.
    const int index = list.lvTrace.topLevelItem(last) == row ? last : list.lvTrace.indexOfTopLevelItem(row);
    // ColorRowSubItems counts rows from 1, hence index + 1.
    ColorRowSubItems(list.lvTrace, index + 1);
    user32::LockWindowUpdate(nullptr);
}

namespace {
constexpr int kStampRole = Qt::UserRole;
// Protocol in the lowest bit beside the milliseconds: one small value per row.
enum ProtocolBits : qint64 { kNoProtocol = 0, kUdpBits = 1, kIcmpBits = 2 };
}  // namespace

void StampRow(QTreeWidgetItem& row, const RowStamp& stamp)
{
    const qint64 bits = stamp.protocol == QLatin1String("UDP")    ? kUdpBits
                        : stamp.protocol == QLatin1String("ICMP") ? kIcmpBits
                                                                  : kNoProtocol;
    // Multiplying by 4 frees the two low bits for the protocol: a row added at 1000 ms with UDP
    // stores 4001.
    row.setData(0, kStampRole, stamp.added.toMSecsSinceEpoch() * 4 + bits);
}

RowStamp RowStampOf(const QTreeWidgetItem& row)
{
    const QVariant value = row.data(0, kStampRole);
    // A row that was never stamped has no data and gives an empty stamp: an invalid time and no
    // protocol.
    if (!value.isValid()) return {};
    const qint64 packed = value.toLongLong();
    const qint64 bits = packed & 3;
    const QString protocol = bits == kUdpBits    ? QStringLiteral("UDP")
                             : bits == kIcmpBits ? QStringLiteral("ICMP")
                                                 : QString();
    // Unpacking 4001: 4001 & 3 is 1, so UDP, and (4001 - 1) / 4 gives back 1000 ms.
    return {QDateTime::fromMSecsSinceEpoch((packed - bits) / 4), protocol};
}

void AddMessageRow(ResultsList& list, const QString& message)
{
    // The message goes in the first column; unless it starts with a positive number, AddResultRow
    // leaves the host empty.
    AddResultRow(list, message, QStringLiteral(" "), QStringLiteral(" "));
}
