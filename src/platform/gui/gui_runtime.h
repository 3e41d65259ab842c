#pragma once
// The GUI runtime's services: event pump and message boxes.

#include <QString>
#include <functional>

namespace platform {

// Lets pending window events run (key presses, clicks, timers, repaints).
void PumpEvents();
// Like PumpEvents, but when nothing is pending it sleeps until an event comes
// or maxMilliseconds pass, so that a wait does not keep a core busy.
void PumpEventsWaiting(int maxMilliseconds);

enum class MessageIcon { None, Exclamation, Critical };

// Modal message box with an OK button alone and the application's title.
void ShowMessageBox(const QString& text, MessageIcon icon);

// Test seam: while set, message boxes go to this function instead of the screen.
using MessageBoxHandler = std::function<void(const QString& text, MessageIcon icon)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

// The application's title, shown on every message box.
QString ApplicationTitle();

}  // namespace platform
