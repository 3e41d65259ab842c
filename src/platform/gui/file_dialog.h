#pragma once
// The save dialog: asks the user for the name of a file to write.

#include <QString>
#include <functional>

class QWidget;

namespace platform {

struct SaveDialogRequest {
    QString title;
    QString nameFilter;     // e.g. "Text Documents (*.txt)"; several joined by ";;"
    QString defaultSuffix;  // added when the typed name has none
    QString selectedFilter;  // the filter shown first; the one the user left chosen on return
};

// Shows a modal save dialog that asks before overwriting a file. Returns the
// chosen path, or the empty text when the user cancels. A name typed without
// an extension gets the chosen filter's (defaultSuffix while it is the first).
QString ChooseSaveFileName(QWidget* parent, SaveDialogRequest& request);

// Test seam: while set, the chooser answers instead of a dialog.
using SaveFileChooser = std::function<QString(SaveDialogRequest& request)>;
void SetSaveFileChooser(SaveFileChooser chooser);

}  // namespace platform
