/*
 * Asks for a file name to save under, using Qt's own non-native dialog in save mode. When a
 * chooser has been set through SetSaveFileChooser, its answer is returned and no dialog is shown.
 * The chooser is a function-local static that both functions share.
 */
#include "platform/file_dialog.h"

#include <QFileDialog>

namespace platform {

namespace {
SaveFileChooser& saveFileChooser()
{
    static SaveFileChooser chooser;
    return chooser;
}
}  // namespace

QString ChooseSaveFileName(QWidget* parent, const SaveDialogRequest& request)
{
    if (saveFileChooser()) return saveFileChooser()(request);
    QFileDialog dialog(parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(request.nameFilter);
    dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // A cancel gives the empty text; otherwise the first selected path is returned.
    if (dialog.exec() != QDialog::Accepted) return QString();
    return dialog.selectedFiles().value(0);
}

void SetSaveFileChooser(SaveFileChooser chooser)
{
    saveFileChooser() = std::move(chooser);
}

}  // namespace platform
