#pragma once

#include <cstdint>

// A wall-clock date and time with no time zone attached. The program's clock
// counts seconds from 1970-1-1 8:00:00 of this wall clock (a clock eight hours
// ahead of UTC); the machine's own time zone is never consulted.
struct CivilTime {
    int year = 100;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The earliest and latest years the date-time forms handle.
inline constexpr int kFirstCivilYear = 100;
inline constexpr int kLastCivilYear = 9999;

// 1 January of the year 100, 00:00:00: what a date-time text that names no
// valid moment stands for.
inline constexpr CivilTime kFallbackCivilTime {};

// Year within kFirstCivilYear..kLastCivilYear, a real day of its month, and a
// time of day within 0:00:00..23:59:59.
bool isValidCivilTime(const CivilTime& time);

// The moment `seconds` after the epoch (before it when negative). Works for
// any 32-bit count; wider counts are fine as long as the year stays in range.
CivilTime civilTimeFromEpochSeconds(std::int64_t seconds);

// Seconds from the epoch to `time`, negative before it. `time` must be valid.
std::int64_t epochSecondsFromCivilTime(const CivilTime& time);
