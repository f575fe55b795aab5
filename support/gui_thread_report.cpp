/*
 * Keeps one reporter and the id of the thread that installed it, both under one mutex, and passes
 * matching queries on to a copy of that reporter.
 */
#include "support/gui_thread_report.h"

#include "support/proc_threads.h"

#include <mutex>

namespace {

std::mutex g_mutex;
GuiThreadReporter g_reporter;
std::uint32_t g_eventThreadId = 0;

} // namespace

void setGuiThreadReporter(GuiThreadReporter reporter)
{
    std::lock_guard lock(g_mutex);
    g_eventThreadId = reporter ? currentThreadId() : 0;
    g_reporter = std::move(reporter);
}

bool reportGuiThread(std::uint32_t threadId, GuiThreadInfo& info)
{
    GuiThreadReporter reporter;
    {
        std::lock_guard lock(g_mutex);
        if (!g_reporter || (threadId != 0 && threadId != g_eventThreadId))
            return false;
        // The copy keeps the callable alive for the call below even if another thread replaces or
        // removes the reporter meanwhile.
        reporter = g_reporter;
    }
    const std::uint32_t size = info.cbSize;
    info = GuiThreadInfo {};
    info.cbSize = size;
    // Called without the lock: the reporter may take locks of its own.
    return reporter(info);
}
