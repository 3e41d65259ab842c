#pragma once
// Keys as the window system hands them over: through its queue, as a user's come.

#include <QWidget>
#include <qpa/qwindowsysteminterface.h>

inline void PressEscape(QWidget& window)
{
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window.windowHandle(), type, Qt::Key_Escape, Qt::NoModifier);
}
