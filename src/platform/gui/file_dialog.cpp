/*
 * Shows the same save dialog, but the request works both ways. Its selectedFilter chooses the
 * filter shown first and, when the user accepts, receives the filter left chosen. While the dialog
 * is open, each change of filter resets the default suffix.
 */
#include "platform/gui/file_dialog.h"

#include <QFileDialog>
#include <QRegularExpression>

namespace platform {

namespace {

SaveFileChooser& saveFileChooser()
{
    static SaveFileChooser chooser;
    return chooser;
}

// "CSV (*.csv)" -> "csv"; empty when the filter names no single extension.
QString SuffixOfFilter(const QString& filter)
{
    // Matches only a filter that ends in a single parenthesised pattern such as "(*.csv)"; "Text
    // (*.txt *.log)" gives empty.
    static const QRegularExpression pattern(QStringLiteral("\\(\\*\\.(\\w+)\\)$"));
    return pattern.match(filter).captured(1);
}
}  // namespace

QString ChooseSaveFileName(QWidget* parent, SaveDialogRequest& request)
{
    if (saveFileChooser()) return saveFileChooser()(request);
    QFileDialog dialog(parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(request.nameFilter);
    dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (!request.selectedFilter.isEmpty()) dialog.selectNameFilter(request.selectedFilter);
    // Read after setNameFilter has split the text at ";;", so this is the first filter listed.
    const QString firstFilter = dialog.nameFilters().value(0);
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&](const QString& filter) {
        const QString suffix = SuffixOfFilter(filter);
        // The first filter, or a filter without a single extension, falls back to the request's
        // defaultSuffix.
        dialog.setDefaultSuffix(filter == firstFilter || suffix.isEmpty() ? request.defaultSuffix : suffix);
    });
    if (dialog.exec() != QDialog::Accepted) return QString();
    // Written back only on acceptance; a cancel leaves the request's filter unchanged.
    request.selectedFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles().value(0);
}

void SetSaveFileChooser(SaveFileChooser chooser)
{
    saveFileChooser() = std::move(chooser);
}

}  // namespace platform
