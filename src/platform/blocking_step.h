#pragma once
// One blocking step (a probe's send and wait, a name lookup) run on a worker
// thread while the GUI thread waits for it in a local event loop. The window
// keeps painting, laying out, moving and running its timers; key presses,
// clicks and close requests stay queued until the next event pump, where the
// program has always handled them. A step's timing stays inside the step.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// Runs step to its end and returns then. It runs as a plain call when there is
// no application event loop, when called off the GUI thread, inside another
// step's wait, or while a scripted service stands in (see below).
void RunBlockingStep(const std::function<void()>& step);

// The same for a step with a result.
template <class Step>
auto RunBlocking(Step&& step) -> std::invoke_result_t<Step&>
{
    using Result = std::invoke_result_t<Step&>;
    if constexpr (std::is_void_v<Result>) {
        RunBlockingStep(step);
    } else {
        std::optional<Result> result;
        RunBlockingStep([&] { result.emplace(step()); });
        return std::move(*result);
    }
}

// Test seams. The tests' scripted services may work on the window from inside
// a step (press a key, close it, read a control) or share a clock with a GUI
// timer, so while one is installed steps run on the GUI thread. The layer's
// test hooks note each installation here. A test whose scripted services keep
// to themselves sends its steps to the worker with SetScriptedStepsOnWorker(true).
enum class Seam { Names, Clock };
void NoteScriptedSeam(Seam seam, bool scripted);
void SetScriptedStepsOnWorker(bool onWorker);

}  // namespace platform
