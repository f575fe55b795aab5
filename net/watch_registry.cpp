#include "net/watch_registry.h"

#ifndef NDEBUG

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void WatchRegistry::watched(const Pollable* item, int fd)
{
    m_live[item] = fd;
    m_purged.erase(item);
}

void WatchRegistry::purged(const Pollable* item)
{
    const auto found = m_live.find(item);
    if (found == m_live.end()) {
        return; // never watched (a connect that failed before its socket)
    }
    m_purged[item] = found->second;
    m_live.erase(found);
}

void WatchRegistry::checkEvent(const Pollable* item, std::uint32_t events) const
{
    if (m_live.contains(item)) {
        return;
    }
    const auto purged = m_purged.find(item);
    char text[160];
    // Written straight to the descriptor: at a shortage stdio may have none.
    const int length = std::snprintf(text, sizeof text,
        "event loop: events 0x%x for an item deleted while still registered (descriptor %d)\n",
        static_cast<unsigned>(events), purged != m_purged.end() ? purged->second : -1);
    if (length > 0) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, static_cast<std::size_t>(length));
    }
    std::abort();
}

#endif
