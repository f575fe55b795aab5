#include "support/pending_events.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::function<void()> g_pump;

} // namespace

void setPendingEventsPump(std::function<void()> pump)
{
    std::lock_guard lock(g_mutex);
    g_pump = std::move(pump);
}

void handlePendingEvents()
{
    std::function<void()> pump;
    {
        std::lock_guard lock(g_mutex);
        pump = g_pump;
    }
    // The pump itself checks that it runs on the event thread; it is called
    // without the lock held, since pending handlers may convert texts too.
    if (pump)
        pump();
}
