#pragma once

#include "support/thread_records.h"

#include <functional>

// What guiThreadInfo answers about the window's event thread. The support
// routines know nothing of the window, so the window installs a reporter
// here, from its event thread, at start-up; that thread becomes the one GUI
// thread there is. The reporter fills in what it can (active and focus
// window, caret, menu mode) and may say false, e.g. once the window is gone.
//
// The reporter is called on whatever thread asks, so it must only read state
// that is safe to read from there.
using GuiThreadReporter = std::function<bool(GuiThreadInfo& info)>;

// Registers the calling thread as the event thread; an empty reporter
// removes it again.
void setGuiThreadReporter(GuiThreadReporter reporter);

// True with `info` filled (cbSize kept, everything else cleared first, then
// the reporter's values) when `threadId` is the event thread, or 0, which
// stands for "the foreground GUI thread" and so for ours. False for every
// other thread, and when no reporter is installed.
bool reportGuiThread(std::uint32_t threadId, GuiThreadInfo& info);
