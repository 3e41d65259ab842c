#include "platform/blocking_step.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <array>
#include <exception>
#include <thread>

namespace platform {

namespace {

struct StepState {
    std::array<bool, 2> scripted{};
    bool scriptedOnWorker = false;
    bool underway = false;
};

StepState& state()
{
    static StepState s;
    return s;
}

bool StepGoesToWorker()
{
    const StepState& s = state();
    const bool anyScripted = std::find(s.scripted.begin(), s.scripted.end(), true) != s.scripted.end();
    return !s.underway && (!anyScripted || s.scriptedOnWorker) && QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Timers run during the wait; a close request one of them makes (the deferred
// close of a busy window) is held back and made again at the next event pump,
// where it would have come without the worker. So the window's close handler
// never runs in the middle of a step.
class CloseRequestsHeldBack final : public QObject {
public:
    CloseRequestsHeldBack() { QCoreApplication::instance()->installEventFilter(this); }
    ~CloseRequestsHeldBack() override
    {
        QCoreApplication::instance()->removeEventFilter(this);
        for (const QPointer<QObject>& window : held_)
            if (window) QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A widget without a parent is a main window; only its close handler
        // could end the program in the middle of a step.
        if (event->type() != QEvent::Close || !watched->isWidgetType() || watched->parent()) return false;
        event->ignore();
        if (!held_.contains(watched)) held_.push_back(watched);
        return true;
    }

private:
    QList<QPointer<QObject>> held_;
};

void RunOnWorker(const std::function<void()>& step)
{
    state().underway = true;
    QEventLoop loop;
    std::exception_ptr failure;
    {
        CloseRequestsHeldBack heldBack;
        std::thread worker([&] {
            try {
                step();
            } catch (...) {
                failure = std::current_exception();
            }
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        worker.join();
    }
    state().underway = false;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void RunBlockingStep(const std::function<void()>& step)
{
    if (StepGoesToWorker())
        RunOnWorker(step);
    else
        step();
}

void NoteScriptedSeam(Seam seam, bool scripted)
{
    state().scripted[size_t(seam)] = scripted;
}

void SetScriptedStepsOnWorker(bool onWorker)
{
    state().scriptedOnWorker = onWorker;
}

}  // namespace platform
