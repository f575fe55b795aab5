#pragma once

#include <functional>

// Some conversions let the window handle its pending events while they run.
// The support routines must not depend on the window, so the window installs
// the pump here at start-up; until then, and off the event thread, it does
// nothing.
void setPendingEventsPump(std::function<void()> pump);
void handlePendingEvents();
