#pragma once
// The results list: adding rows, their colours, the time text and column sizing.

#include "results/report.h"
#include "results/row_texts.h"

#include <QColor>
#include <QDateTime>
#include <QString>
#include <cstdint>

class ListView;
class ListItem;
class HostCache;

// What the row routines touch: the list and the host-name cache for the Host cell.
struct ResultsList {
    ListView& lvTrace;
    HostCache& hostCache;
};

// Appends a row; the Host cell is looked up only when the first column reads as
// a number above 0. Sizes the columns (pumping events) before it returns.
ListItem* AddResultRow(ResultsList& list, const QString& firstColumnText,
                              const QString& addressText, const QString& timeText);
// Gives every sub-item of row rowIndex (1-based) the row's own text colour.
void ColorRowSubItems(ListView& lvTrace, int rowIndex);
void AutoSizeColumns(ListView& lvTrace);

// Row colour rule; each bound belongs to the lower band, compared in the caller's type.
QColor RowColor(float milliseconds);
QColor RowColor(int32_t milliseconds);

// The timed-row sequence: drawing locked, row added, coloured, sub-items
// coloured, drawing released.
void AddTimedRow(ResultsList& list, const QString& firstColumnText, const QString& addressText,
                 const QString& timeText, const QColor& colour);
// The same row with an empty Host cell and no lookup, for a caller whose names
// come later from elsewhere (a trace's lookups run beside its probes).
void AddTimedRowAwaitingHost(ListView& lvTrace, const QString& firstColumnText, const QString& addressText,
                             const QString& timeText, const QColor& colour);
// Fills in the Host cell of row rowIndex (1-based) and sizes the columns.
void SetRowHost(ListView& lvTrace, int rowIndex, const QString& hostName);
// A closing message row: the message, " " as address and time, no colour.
void AddMessageRow(ResultsList& list, const QString& message);

// Keeps a row's stamp on the row, for the exporters.
void StampRow(ListItem& row, const RowStamp& stamp);
RowStamp RowStampOf(const ListItem& row);
