/*
 * Turns a window's result list into a ResultsTable and writes it out as the text report, CSV or
 * JSON. TableOf copies the list's title, first header caption, target and rows, and every builder
 * here goes through it, so all three formats read the same table. SaveResultsWithDialog asks for a
 * file name, picks the format and reports a failed write in a message box.
 */
#include "window/saved_results.h"

#include "platform/gui/gui_runtime.h"
#include "platform/gui/list_view.h"
#include "results/export.h"
#include "window/results_list.h"

ResultsTable TableOf(const ReportSource& source)
{
    const ListView& list = source.lvTrace;
    // The first header caption is kept with the table; rows start empty and are filled below.
    ResultsTable table{source.listTitle, list.headerItem()->text(0), source.targetHostName, source.targetAddress, {}};
    table.rows.reserve(size_t(list.topLevelItemCount()));
    for (int row = 0; row < list.topLevelItemCount(); ++row) {
        const ListItem& item = *list.topLevelItem(row);
        // Only the first four text columns and the row's stamp are read; any other columns are
        // left out.
        table.rows.push_back({item.text(0), item.text(1), item.text(2), item.text(3), RowStampOf(item)});
    }
    return table;
}

QString BuildResultsReport(const ReportSource& source)
{
    return BuildResultsReport(TableOf(source));
}

QByteArray BuildCsv(const ReportSource& source)
{
    return BuildCsv(TableOf(source));
}

QByteArray BuildJson(const ReportSource& source, const PingStatistics* statistics)
{
    return BuildJson(TableOf(source), statistics);
}

FileWrite WriteResultsReport(const QString& fileName, const ReportSource& source)
{
    return WriteTextFile(fileName, BuildResultsReport(source));
}

void SaveResultsWithDialog(QWidget* parent, platform::SaveDialogRequest& cDlg, const ReportSource& source,
                           const PingStatistics* statistics)
{
    cDlg.defaultSuffix = QStringLiteral("txt");
    cDlg.title = QStringLiteral("Save ") + source.listTitle + QStringLiteral(" Results");
    cDlg.nameFilter = QStringList{kTextReportFilter, kCsvFilter, kJsonFilter}.join(QStringLiteral(";;"));
    // The filter is reset to the text report on every save, so a previous choice isn't kept.
    cDlg.selectedFilter = kTextReportFilter;
    QString fileName = platform::ChooseSaveFileName(parent, cDlg);
    if (fileName.isEmpty()) return;
    FileWrite saved;
    switch (ChooseSaveFormat(fileName, cDlg.selectedFilter)) {
    // The text report is written as text; CSV and JSON are built as bytes and written unchanged.
    case SaveFormat::TextReport: saved = WriteResultsReport(fileName, source); break;
    case SaveFormat::Csv: saved = WriteBytesFile(fileName, BuildCsv(source)); break;
    case SaveFormat::Json: saved = WriteBytesFile(fileName, BuildJson(source, statistics)); break;
    }
    // Cancelling returned early, so only a failed write reaches this check.
    if (!saved)
        platform::ShowMessageBox(QStringLiteral("The results could not be saved to ") + fileName +
                                     QStringLiteral(": ") + saved.failure + QStringLiteral("."),
                                 platform::MessageIcon::Exclamation);
}
