#pragma once
// The window's list saved: read into a results table, then written as the text
// report, CSV or JSON.

#include "platform/gui/file_dialog.h"
#include "results/modFileHandling.h"
#include "results/report.h"

#include <QByteArray>
#include <QString>

class ListView;
class PingStatistics;
class QWidget;

// What the report reads: the list title (the caption of lblTraceMPing), the
// list with its header, and the current target.
struct ReportSource {
    QString listTitle;
    const ListView& lvTrace;
    const QString& targetHostName;
    const QString& targetAddress;
};

ResultsTable TableOf(const ReportSource& source);

QString BuildResultsReport(const ReportSource& source);
QByteArray BuildCsv(const ReportSource& source);
QByteArray BuildJson(const ReportSource& source, const PingStatistics* statistics);

// Writes the report to fileName; on failure, with the system's reason.
FileWrite WriteResultsReport(const QString& fileName, const ReportSource& source);

// The Save command: asks for a file name and writes the list there, as the
// text report or, by the name's extension or the chosen filter, as CSV or
// JSON (with the statistics when given). Cancel ends quietly; a failed write
// is reported in a message box with the system's reason.
void SaveResultsWithDialog(QWidget* parent, platform::SaveDialogRequest& cDlg, const ReportSource& source,
                           const PingStatistics* statistics = nullptr);
