/*
 * Turns GBK text into numbers and numbers back into text. Reading is one chain: the text is folded
 * to ASCII, scanned by hand to find where the number ends, and just that stretch goes to
 * std::from_chars; the integer form then truncates and saturates the double. Writing formats into
 * a stack buffer and copies out the part that was filled.
 */
#include "support/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

// Folds full-width ASCII (A3A1..A3FE) and the full-width blank (A1A1) into
// ASCII, walking GBK characters so that a trail byte is never taken for a
// lead byte. Stops once the number can no longer go on, to keep it cheap.
std::string asciiFolded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0x81 && lead <= 0xFE && i + 1 < text.size()) {
            auto trail = static_cast<unsigned char>(text[i + 1]);
            // The trail byte of a full-width form lies 0x80 above its ASCII counterpart: A3B5
            // becomes 0x35, the digit 5.
            if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE)
                out.push_back(static_cast<char>(trail - 0x80));
            else if (lead == 0xA1 && trail == 0xA1)
                out.push_back(' ');
            else
                break;
            i += 2;
        } else {
            out.push_back(static_cast<char>(lead));
            ++i;
        }
    }
    return out;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

double numberFromText(std::string_view text)
{
    const std::string s = asciiFolded(text);
    size_t i = 0;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Parsing starts after the sign because from_chars accepts no leading plus; a minus is applied
    // at the return.
    const size_t mantissa = i;
    size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0.0;
    size_t end = i;
    // The exponent counts only when a digit follows, so "12e" and "12e+" both read as 12, with
    // `end` left before the e.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j]))
                ++j;
            end = j;
        }
    }
    double value = 0.0;
    // from_chars is locale-independent; Qt sets the process locale at start-up.
    auto result = std::from_chars(s.data() + mantissa, s.data() + end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as strtod would.
        const size_t e = s.find_first_of("eE", mantissa);
        const bool tiny = e < end && s[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

// Both limits are tested before the cast, since converting a double outside the int32 range is
// undefined. An infinity meets the same tests and ends at a limit, so "1e400" becomes 2147483647.
std::int32_t truncateToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int32_t intFromText(std::string_view text)
{
    return truncateToInt32(numberFromText(text));
}

GbkText textFromInt(std::int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return GbkText(buffer, result.ptr);
}

GbkText textFromDouble(double value)
{
    char buffer[64];
    // Thirteen significant digits drop binary rounding noise: 0.1 + 0.2 comes out as "0.3".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    return GbkText(buffer, result.ptr);
}

const GbkText& textFromBool(bool value)
{
    static const GbkText kTrue = gbk("真");
    static const GbkText kFalse = gbk("假");
    return value ? kTrue : kFalse;
}
