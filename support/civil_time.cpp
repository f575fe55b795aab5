/*
 * Converts between epoch seconds and a calendar date with time of day on a clock fixed eight hours
 * ahead of UTC, with no daylight saving. Both directions split time into whole days, which
 * std::chrono turns into dates, and a second of the day; they apply the same offset with opposite
 * signs, so they undo each other for valid times.
 */
#include "support/civil_time.h"

#include <chrono>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The epoch's wall clock stands eight hours after midnight of 1970-1-1.
constexpr std::int64_t kEpochSecondsIntoDay = std::int64_t { 8 } * 3600;

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 86400 gives 0,
// lowered here to -1. Times before the epoch's midnight need this to land on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0))
        --q;
    return q;
}

} // namespace

bool isValidCivilTime(const CivilTime& time)
{
    if (time.year < kFirstCivilYear || time.year > kLastCivilYear)
        return false;
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31)
        return false;
    // The ranges are checked first because chrono's month and day hold only small values; ok()
    // then rejects dates such as 30 February.
    const std::chrono::year_month_day date { std::chrono::year(time.year),
        std::chrono::month(static_cast<unsigned>(time.month)), std::chrono::day(static_cast<unsigned>(time.day)) };
    if (!date.ok())
        return false;
    return time.hour >= 0 && time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0
        && time.second <= 59;
}

CivilTime civilTimeFromEpochSeconds(std::int64_t seconds)
{
    const std::int64_t sinceMidnight = seconds + kEpochSecondsIntoDay;
    const std::int64_t days = floorDiv(sinceMidnight, kSecondsPerDay);
    // Stays within 0 to 86399 even for negative input: -28801 gives day -1 and second 86399, which
    // is 1969-12-31 23:59:59.
    const std::int64_t secondOfDay = sinceMidnight - days * kSecondsPerDay;

    const std::chrono::year_month_day date { std::chrono::sys_days { std::chrono::days { days } } };
    CivilTime time;
    time.year = static_cast<int>(date.year());
    time.month = static_cast<int>(static_cast<unsigned>(date.month()));
    time.day = static_cast<int>(static_cast<unsigned>(date.day()));
    time.hour = static_cast<int>(secondOfDay / 3600);
    time.minute = static_cast<int>(secondOfDay / 60 % 60);
    time.second = static_cast<int>(secondOfDay % 60);
    return time;
}

// Expects a time that isValidCivilTime accepts and does not check it: 30 February 2023 would count
// as 2 March.
std::int64_t epochSecondsFromCivilTime(const CivilTime& time)
{
    const std::chrono::year_month_day date { std::chrono::year(time.year),
        std::chrono::month(static_cast<unsigned>(time.month)), std::chrono::day(static_cast<unsigned>(time.day)) };
    const std::int64_t days = std::chrono::sys_days { date }.time_since_epoch().count();
    const std::int64_t secondOfDay
        = std::int64_t { time.hour } * 3600 + std::int64_t { time.minute } * 60 + time.second;
    return days * kSecondsPerDay + secondOfDay - kEpochSecondsIntoDay;
}
