/*
 * Reads the kernel's monotonic clock, which wall-clock changes never set back.
 */
#include "net/monotonic_clock.h"

#include <ctime>

std::int64_t monotonicNanos()
{
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}
