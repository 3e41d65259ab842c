#pragma once
// Messages of the layers below the window (a failed save, a sockets failure).
// The window shows them in message boxes; with no window they are lines on stderr.

#include <QString>
#include <functional>

namespace platform {

enum class MessageIcon { None, Exclamation, Critical };

// Shows text with the application's title and an OK button alone.
void ShowMessageBox(const QString& text, MessageIcon icon);

using MessageBoxHandler = std::function<void(const QString& text, MessageIcon icon)>;

// How messages are shown: the window installs its modal message box; until
// then each is a line "hopscan: text" on stderr.
void SetMessagePresenter(MessageBoxHandler presenter);

// Test seam: while set, messages go to this function instead of the presenter.
void SetMessageBoxHandler(MessageBoxHandler handler);

// The application's title, shown on every message box.
QString ApplicationTitle();

}  // namespace platform
