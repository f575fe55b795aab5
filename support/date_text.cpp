#include "support/date_text.h"

#include "support/number_text.h"

#include <array>

namespace {

const GbkText& unitText(int part)
{
    static const std::array<GbkText, 6> kUnits = { gbk("年"), gbk("月"), gbk("日"), gbk("时"), gbk("分"), gbk("秒") };
    return kUnits[static_cast<size_t>(part)];
}

constexpr std::array<int, 6> kMaxDigits = { 4, 2, 2, 2, 2, 2 };
constexpr int kDayPart = 2;
constexpr int kSecondPart = 5;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isPlainSeparator(char c)
{
    return c == '-' || c == '/' || c == '.' || c == ':';
}

} // namespace

GbkText dateTextFromCivilTime(const CivilTime& time)
{
    GbkText text = textFromInt(time.year) + unitText(0) + textFromInt(time.month) + unitText(1) + textFromInt(time.day)
        + unitText(2);
    if (time.second != 0)
        return text + textFromInt(time.hour) + unitText(3) + textFromInt(time.minute) + unitText(4)
            + textFromInt(time.second) + unitText(5);
    if (time.minute != 0)
        return text + textFromInt(time.hour) + unitText(3) + textFromInt(time.minute) + unitText(4);
    if (time.hour != 0)
        return text + textFromInt(time.hour) + unitText(3);
    return text;
}

std::optional<CivilTime> civilTimeFromDateText(std::string_view text)
{
    std::array<int, 6> parts = { 0, 0, 0, 0, 0, 0 };
    size_t i = 0;
    int partsRead = 0;
    for (int part = 0; part < 6 && i < text.size(); ++part) {
        // Separators are optional, so without one the next part starts right
        // after the digit limit of this one ("19700101" reads as 1970-01-01).
        int value = 0;
        int digits = 0;
        while (i < text.size() && digits < kMaxDigits[static_cast<size_t>(part)] && isDigit(text[i])) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0)
            return std::nullopt;
        parts[static_cast<size_t>(part)] = value;
        ++partsRead;
        if (i == text.size())
            break;

        const GbkText& unit = unitText(part);
        if (text.substr(i, unit.size()) == unit) {
            i += unit.size();
        } else if (part != kSecondPart && (isPlainSeparator(text[i]) || (part == kDayPart && text[i] == ' '))) {
            ++i;
        } else if (part == kSecondPart || !isDigit(text[i])) {
            // After the seconds only their unit may come; elsewhere a digit
            // may start the next part at once.
            return std::nullopt;
        }
    }
    // Seconds end the text; nothing may follow them, not even after their unit.
    if (i != text.size())
        return std::nullopt;
    // Year, month and day are needed; the time of day may be left out.
    if (partsRead <= kDayPart)
        return std::nullopt;

    const CivilTime time { parts[0], parts[1], parts[2], parts[3], parts[4], parts[5] };
    if (!isValidCivilTime(time))
        return std::nullopt;
    return time;
}
