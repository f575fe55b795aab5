#pragma once

#include <chrono>
#include <thread>

// How long a test waits for something that should happen at once: long
// enough for a loaded machine, so that only a fault reaches it.
inline constexpr std::chrono::milliseconds kWait { 15000 };

// Checks `condition` about every millisecond until it holds or `timeout` has
// passed; answers whether it held. For waits outside an event loop (threads,
// plain sockets); inside one, the loop's runUntil waits on its own events.
// Header-only, so that tests below the socket layer use it without linking
// the socket helpers.
template <typename Condition> bool waitUntil(Condition condition, std::chrono::milliseconds timeout = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
