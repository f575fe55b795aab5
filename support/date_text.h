#pragma once

#include "support/civil_time.h"
#include "support/gbk_text.h"

#include <optional>

// The program's date-time text: "%d年%d月%d日", then "%d时%d分%d秒" when the
// seconds are not zero, else "%d时%d分" when the minutes are not zero, else
// "%d时" when the hour is not zero, else nothing. No leading zeros.
GbkText dateTextFromCivilTime(const CivilTime& time);

// Reads the written form above and the form "1970-1-1 8:00:00": year, month,
// day, hour, minute and second of at most 4, 2, 2, 2, 2 and 2 decimal digits.
// Each of the first five may be followed by its unit (年 月 日 时 分) or by one
// of "-", "/", ".", ":"; after the day a space also serves. The seconds end
// with 秒 or the end of the text. Time parts left out count as 0.
//
// Gives nothing when the text does not have this shape or names no valid
// date and time.
std::optional<CivilTime> civilTimeFromDateText(std::string_view text);
