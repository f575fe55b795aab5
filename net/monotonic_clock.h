#pragma once

#include <chrono>
#include <cstdint>

// Monotonic clock in nanoseconds: the time base of every deadline of the
// socket layer. Touches no state, so any thread may read it.
std::int64_t monotonicNanos();

inline std::int64_t nanosOf(std::chrono::milliseconds delay)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}
