#pragma once
// The list saved for other programs: CSV (RFC 4180) and JSON, one record per
// row, beside the text report. The text report stays the default.

#include "results/ping_statistics.h"
#include "results/report.h"

#include <QByteArray>
#include <QString>

enum class SaveFormat { TextReport, Csv, Json };

// The Save dialog's filters, the text report first.
extern const QString kTextReportFilter;
extern const QString kCsvFilter;
extern const QString kJsonFilter;

// The format a file is saved in: a name ending in .txt, .csv or .json is
// saved in that format whatever the filter; any other name in the chosen
// filter's format. A name without an extension gets the format's extension added.
SaveFormat ChooseSaveFormat(QString& fileName, const QString& selectedFilter);

// What a row's time text says: a round trip in ms, or why there is none.
struct RoundTripText {
    std::optional<double> milliseconds;
    QString status;  // "ok", "no response", "probe failed" or "message"
};
RoundTripText ParseTimeText(const QString& timeText);

// A CSV field (RFC 4180): quoted, with its quotes doubled, when it holds a
// comma, a quote or a line break.
QString CsvField(const QString& text);

// Statistics are written to JSON when given (a multi-ping list).
QByteArray BuildCsv(const ResultsTable& table);
QByteArray BuildJson(const ResultsTable& table, const PingStatistics* statistics);
