#pragma once
// The system clipboard as plain text.

#include <QString>

namespace platform {

// Empties the clipboard, then puts the text on it. Throws RuntimeFailure
// (521, "Can't open Clipboard") when the clipboard cannot be reached.
void PutTextOnClipboard(const QString& text);

// Test hook: while true, the clipboard cannot be reached.
void SetClipboardRefused(bool refused);

}  // namespace platform
