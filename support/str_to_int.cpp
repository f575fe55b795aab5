/*
 * Reads an integer in a single pass over the text, with its own character tests instead of the
 * locale-dependent library ones, and writes the result only once a digit has been seen.
 */
#include "support/str_to_int.h"

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int decimalDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool strToIntEx(std::string_view text, std::uint32_t flags, std::int32_t& result)
{
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    // Unsigned arithmetic wraps modulo 2^32, which is exactly "keep the low
    // 32 bits" without signed overflow.
    std::uint32_t value = 0;
    // Counted apart from the value, because a value of 0 cannot tell "0" from a text without
    // digits.
    size_t digits = 0;
    // A bare "0x" still selects hexadecimal and then fails for lack of digits. Without the flag,
    // "0x1F" reads as decimal 0 and stops at the x.
    const bool hex = (flags & kStifSupportHex) != 0 && i + 1 < text.size() && text[i] == '0'
        && (text[i + 1] == 'x' || text[i + 1] == 'X');
    if (hex) {
        for (i += 2; i < text.size() && hexDigit(text[i]) >= 0; ++i, ++digits)
            value = value * 16u + static_cast<std::uint32_t>(hexDigit(text[i]));
    } else {
        for (; i < text.size() && decimalDigit(text[i]) >= 0; ++i, ++digits)
            value = value * 10u + static_cast<std::uint32_t>(decimalDigit(text[i]));
    }
    if (digits == 0)
        return false;
    // Negating in unsigned arithmetic turns 1 into 0xFFFFFFFF, which the cast below makes -1.
    if (negative)
        value = 0u - value;
    result = static_cast<std::int32_t>(value);
    return true;
}
