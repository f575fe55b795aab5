/*
 * The tests pin a calendar conversion in which second 0 is eight o'clock on 1 January 1970, so
 * times are written eight hours ahead of UTC. One table is run in both directions, from seconds to
 * fields and back, and a second one checks which field combinations count as a valid moment.
 */
#include "support/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct Case {
    std::int64_t seconds;
    CivilTime time;
};

TEST(CivilTime, countsFromEightOClockOnNewYear1970)
{
    // Midnight of the first day is -8 * 3600 = -28800, and one second less must borrow through
    // day, month and year. The last two rows are the ends of the accepted years, 100 and 9999.
    const Case cases[] = {
        { 0, { 1970, 1, 1, 8, 0, 0 } },
        { 1, { 1970, 1, 1, 8, 0, 1 } },
        { -28800, { 1970, 1, 1, 0, 0, 0 } },
        { -28801, { 1969, 12, 31, 23, 59, 59 } },
        { 57600, { 1970, 1, 2, 0, 0, 0 } },
        { 951753600, { 2000, 2, 29, 0, 0, 0 } },
        { std::numeric_limits<std::int32_t>::max(), { 2038, 1, 19, 11, 14, 7 } },
        { std::numeric_limits<std::int32_t>::min(), { 1901, 12, 14, 4, 45, 52 } },
        { -59011488000, { 100, 1, 1, 0, 0, 0 } },
        { 253402271999, { 9999, 12, 31, 23, 59, 59 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(civilTimeFromEpochSeconds(c.seconds), c.time) << c.seconds;
        EXPECT_EQ(epochSecondsFromCivilTime(c.time), c.seconds) << c.seconds;
    }
}

TEST(CivilTime, validityChecksEveryField)
{
    struct Validity {
        CivilTime time;
        bool valid;
    };
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one.
    const Validity cases[] = {
        { { 2024, 2, 29, 0, 0, 0 }, true },
        { { 2023, 2, 29, 0, 0, 0 }, false },
        { { 1900, 2, 29, 0, 0, 0 }, false },
        { { 2000, 2, 29, 0, 0, 0 }, true },
        { { 2024, 4, 31, 0, 0, 0 }, false },
        { { 2024, 13, 1, 0, 0, 0 }, false },
        { { 2024, 0, 1, 0, 0, 0 }, false },
        { { 2024, 1, 0, 0, 0, 0 }, false },
        { { 2024, 1, 1, 24, 0, 0 }, false },
        { { 2024, 1, 1, 23, 60, 0 }, false },
        { { 2024, 1, 1, 23, 59, 60 }, false },
        { { 2024, 1, 1, -1, 0, 0 }, false },
        { { 99, 12, 31, 0, 0, 0 }, false },
        { { 100, 1, 1, 0, 0, 0 }, true },
        { { 9999, 12, 31, 23, 59, 59 }, true },
        { { 10000, 1, 1, 0, 0, 0 }, false },
    };
    for (const Validity& c : cases)
        EXPECT_EQ(isValidCivilTime(c.time), c.valid) << c.time.year << "-" << c.time.month << "-" << c.time.day;
}

} // namespace
