/*
 * Each message goes to a test handler if one is set, else to the presenter the window installs,
 * else to stderr as one line. Both hooks are function-local statics, so each exists from its first
 * use.
 */
#include "platform/messages.h"

#include <cstdio>

namespace platform {

namespace {
MessageBoxHandler& messageBoxHandler()
{
    static MessageBoxHandler handler;
    return handler;
}

MessageBoxHandler& messagePresenter()
{
    static MessageBoxHandler presenter;
    return presenter;
}
}  // namespace

void SetMessagePresenter(MessageBoxHandler presenter)
{
    messagePresenter() = std::move(presenter);
}

void SetMessageBoxHandler(MessageBoxHandler handler)
{
    messageBoxHandler() = std::move(handler);
}

QString ApplicationTitle()
{
    return QStringLiteral("Hopscan");
}

void ShowMessageBox(const QString& text, MessageIcon icon)
{
    if (messageBoxHandler()) return messageBoxHandler()(text, icon);
    if (messagePresenter()) return messagePresenter()(text, icon);
    // simplified() folds newlines and runs of whitespace into single spaces, so even a multi-line
    // message stays one stderr line.
    std::fprintf(stderr, "hopscan: %s\n", text.simplified().toLocal8Bit().constData());
}

}  // namespace platform
