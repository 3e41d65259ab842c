#pragma once
// The saved results report: the list written as fixed-width text columns under
// a short header naming the list and the target.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <vector>

// When a row was added and with which protocol, kept on the row for the
// exporters (the list shows only the time of day). Empty protocol: not known.
struct RowStamp {
    QDateTime added;
    QString protocol;
};

// One row of the list as plain texts, with when it was added (for the exporters).
struct ResultRow {
    QString first;
    QString address;
    QString host;
    QString time;
    RowStamp stamp;
};

// The list as plain data: the window's list is read into this form, and the
// command line gathers it directly, so both write the same bytes.
struct ResultsTable {
    QString listTitle;
    QString firstColumnHeader;  // "Hop" or "Time"
    QString targetHostName;
    QString targetAddress;
    std::vector<ResultRow> rows;
};

// text followed by spaces up to width; longer text is kept whole.
QString PadColumn(const QString& text, const int16_t& width);

// The whole report, every line ending in CR LF.
QString BuildResultsReport(const ResultsTable& table);
