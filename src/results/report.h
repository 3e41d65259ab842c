#pragma once
// The saved results report: the list written as fixed-width text columns under
// a short header naming the list and the target.

#include "platform/file_dialog.h"
#include "results/modFileHandling.h"
#include "results/results_list.h"

#include <QString>
#include <cstdint>
#include <vector>

class ListView;
class QWidget;

// What the report reads: the list title (the caption of lblTraceMPing), the
// list with its header, and the current target.
struct ReportSource {
    QString listTitle;
    const ListView& lvTrace;
    const QString& targetHostName;
    const QString& targetAddress;
};

// One row of the list as plain texts, with when it was added (for the exporters).
struct ResultRow {
    QString first;
    QString address;
    QString host;
    QString time;
    RowStamp stamp;
};

// The same as plain data, for a caller with no list on screen (the command
// line). The report and the exporters read the list through this form, so
// both write the same bytes.
struct ResultsTable {
    QString listTitle;
    QString firstColumnHeader;  // "Hop" or "Time"
    QString targetHostName;
    QString targetAddress;
    std::vector<ResultRow> rows;
};
ResultsTable TableOf(const ReportSource& source);

// text followed by spaces up to width; longer text is kept whole.
QString PadColumn(const QString& text, const int16_t& width);

// The whole report, every line ending in CR LF.
QString BuildResultsReport(const ReportSource& source);
QString BuildResultsReport(const ResultsTable& table);

// Writes the report to fileName; on failure, with the system's reason.
FileWrite WriteResultsReport(const QString& fileName, const ReportSource& source);

class PingStatistics;

// The Save command: asks for a file name and writes the list there, as the
// text report or, by the name's extension or the chosen filter, as CSV or
// JSON (with the statistics when given). Cancel ends quietly; a failed write
// is reported in a message box with the system's reason.
void SaveResultsWithDialog(QWidget* parent, platform::SaveDialogRequest& cDlg, const ReportSource& source,
                           const PingStatistics* statistics = nullptr);
