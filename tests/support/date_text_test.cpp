/*
 * The tests cover both directions between a calendar time and its text. Writing produces the
 * Chinese form and leaves out time parts that are not needed; reading accepts that form,
 * punctuated dates and plain digit runs. Text that cannot be read, or that names no valid moment,
 * comes back as an empty optional and not as an error value.
 */
#include "support/date_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(DateText, writesOnlyTheTimePartsThatAreNeeded)
{
    struct Case {
        CivilTime time;
        const char* utf8;
    };
    // A zero hour is still written when the minutes are not zero, so 0:30 keeps its hour.
    const Case cases[] = {
        { { 1970, 1, 1, 8, 0, 0 }, "1970年1月1日8时" },
        { { 1970, 1, 1, 8, 0, 1 }, "1970年1月1日8时0分1秒" },
        { { 1970, 1, 2, 0, 0, 0 }, "1970年1月2日" },
        { { 2024, 12, 31, 0, 30, 0 }, "2024年12月31日0时30分" },
        { { 100, 1, 1, 0, 0, 0 }, "100年1月1日" },
        { { 9999, 12, 31, 23, 59, 59 }, "9999年12月31日23时59分59秒" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(dateTextFromCivilTime(c.time), gbk(c.utf8)) << c.utf8;
}

TEST(DateText, readsWrittenAndPunctuatedForms)
{
    struct Case {
        const char* utf8;
        std::optional<CivilTime> time;
    };
    // Runs of 8 or 14 digits are split by position. One separator may trail the date or the hour,
    // as in "7:", but after the seconds only the Chinese mark may follow, and it is optional.
    // Doubled separators are refused: in the row with a space after the day mark, that mark
    // already separates date and time, so the space is one too many.
    const Case cases[] = {
        { "1970-1-1 8:00:00", CivilTime { 1970, 1, 1, 8, 0, 0 } },
        { "1970年1月1日8时0分1秒", CivilTime { 1970, 1, 1, 8, 0, 1 } },
        { "1970年1月1日8时0分1", CivilTime { 1970, 1, 1, 8, 0, 1 } },
        { "1970年1月2日", CivilTime { 1970, 1, 2, 0, 0, 0 } },
        { "1970年1月2日8时", CivilTime { 1970, 1, 2, 8, 0, 0 } },
        { "2024/2/29", CivilTime { 2024, 2, 29, 0, 0, 0 } },
        { "2024.02.29 23.59.58", CivilTime { 2024, 2, 29, 23, 59, 58 } },
        { "2024-2-29 ", CivilTime { 2024, 2, 29, 0, 0, 0 } },
        { "2024-2-29 7:", CivilTime { 2024, 2, 29, 7, 0, 0 } },
        { "20240229", CivilTime { 2024, 2, 29, 0, 0, 0 } },
        { "20240229235958", CivilTime { 2024, 2, 29, 23, 59, 58 } },
        { "0100-1-1", CivilTime { 100, 1, 1, 0, 0, 0 } },
        // Not readable, or no valid moment.
        { "", std::nullopt },
        { "1970", std::nullopt },
        { "1970-1", std::nullopt },
        { "1970-1-", std::nullopt },
        { "2023-2-29", std::nullopt },
        { "99-1-1", std::nullopt },
        { "10000-1-1", std::nullopt },
        { "1970-13-1", std::nullopt },
        { "1970-1-1 24:00:00", std::nullopt },
        { "1970-1-1 8:60", std::nullopt },
        { "1970-1-1 8:00:60", std::nullopt },
        { "1970-1-1 8:00:00:", std::nullopt },
        { "1970-1-1 8:00:00 ", std::nullopt },
        { "1970-1-1 8:00:00秒x", std::nullopt },
        { " 1970-1-1", std::nullopt },
        { "1970-1-1x", std::nullopt },
        { "1970--1-1", std::nullopt },
        { "1970年1月1日 8时", std::nullopt },
        { "abc", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(civilTimeFromDateText(gbk(c.utf8)), c.time) << c.utf8;
}

} // namespace
