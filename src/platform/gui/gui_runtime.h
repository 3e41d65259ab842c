#pragma once
// The GUI runtime's services: event pump and message boxes.

#include "platform/messages.h"

namespace platform {

// Lets pending window events run (key presses, clicks, timers, repaints).
void PumpEvents();
// Like PumpEvents, but when nothing is pending it sleeps until an event comes
// or maxMilliseconds pass, so that a wait does not keep a core busy.
void PumpEventsWaiting(int maxMilliseconds);

// From now on messages are modal message boxes over the active window.
void ShowMessagesInBoxes();

}  // namespace platform
