#pragma once
// The save dialog: asks the user for the name of a file to write.

#include <QString>
#include <functional>

class QWidget;

namespace platform {

struct SaveDialogRequest {
    QString title;
    QString nameFilter;     // e.g. "Text Documents (*.txt)"
    QString defaultSuffix;  // added when the typed name has none
};

// Shows a modal save dialog that asks before overwriting a file. Returns the
// chosen path, or the empty text when the user cancels.
QString ChooseSaveFileName(QWidget* parent, const SaveDialogRequest& request);

// Test seam: while set, the chooser answers instead of a dialog.
using SaveFileChooser = std::function<QString(const SaveDialogRequest& request)>;
void SetSaveFileChooser(SaveFileChooser chooser);

}  // namespace platform
