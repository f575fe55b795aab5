#pragma once

#include <chrono>
#include <functional>

// How long a test waits for something that should happen at once: long
// enough for a loaded machine, so that only a fault reaches it.
inline constexpr std::chrono::milliseconds kWait { 15000 };

// Checks `condition` about every millisecond until it holds or `timeout` has
// passed; answers whether it held. For waits outside an event loop (threads,
// plain sockets); inside one, the loop's runUntil waits on its own events.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait);
