/*
 * Pumps the GUI event loop, with or without waiting, and installs a presenter that shows messages
 * in modal boxes.
 */
#include "platform/gui/gui_runtime.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>

namespace platform {

void PumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void PumpEventsWaiting(int maxMilliseconds)
{
    // The single-shot timer is an event due within maxMilliseconds (a negative value counts as 0),
    // so the waiting pump returns by then at the latest.
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    wakeUp.start(std::max(0, maxMilliseconds));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void ShowMessagesInBoxes()
{
    SetMessagePresenter([](const QString& text, MessageIcon icon) {
        QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok, QApplication::activeWindow());
        // Only the exclamation and critical icons are mapped; any other icon shows no icon.
        if (icon == MessageIcon::Exclamation) box.setIcon(QMessageBox::Warning);
        if (icon == MessageIcon::Critical) box.setIcon(QMessageBox::Critical);
        // Plain text: the message is shown as written and never read as rich text.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });
}

}  // namespace platform
