/*
 * Puts text on the system clipboard. When the application is not a GUI one, or the test hook
 * refuses the clipboard, PutTextOnClipboard throws RuntimeFailure before touching anything.
 */
#include "platform/gui/clipboard.h"

#include "platform/gui/runtime_failure.h"

#include <QClipboard>
#include <QGuiApplication>

namespace platform {

namespace {
bool clipboardRefused = false;

QClipboard* ReachableClipboard()
{
    // Only a GUI application has a clipboard.
    if (clipboardRefused || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::clipboard();
}
}  // namespace

void PutTextOnClipboard(const QString& text)
{
    QClipboard* clipboard = ReachableClipboard();
    if (!clipboard) throw RuntimeFailure(521, QStringLiteral("Can't open Clipboard"));
    // The clipboard is emptied before the new text goes on.
    clipboard->clear();
    clipboard->setText(text);
}

void SetClipboardRefused(bool refused)
{
    clipboardRefused = refused;
}

}  // namespace platform
