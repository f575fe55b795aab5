/*
 * Runs strToIntEx over a table of texts and flags and checks both its success result and the
 * number it stores. The cases cover leading blanks, signs, trailing characters, the hex flag and
 * numbers beyond 32 bits.
 */
#include "support/str_to_int.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text;
    std::uint32_t flags;
    bool ok;
    // Not used when ok is false; the output must then keep its old value.
    std::int32_t value;
};

TEST(StrToIntEx, followsTheShellRoutineRules)
{
    // Without the hex flag "0x1F" reads as 0 and stops at the x. Overflow wraps:
    // 99999999999999999999 modulo 4294967296 is 1661992959. The literal with the zero byte is
    // split because "\07" would be a single octal escape, and its length of 3 keeps the 7 in the
    // text to show that reading ends at the zero.
    const Case cases[] = {
        { "123", kStifDefault, true, 123 },
        { "  \t\n42", kStifDefault, true, 42 },
        { "-17", kStifDefault, true, -17 },
        { "+17", kStifDefault, true, 17 },
        { "12abc", kStifDefault, true, 12 },
        { "007", kStifDefault, true, 7 },
        { "", kStifDefault, false, 0 },
        { "   ", kStifDefault, false, 0 },
        { "-", kStifDefault, false, 0 },
        { "abc", kStifDefault, false, 0 },
        { "- 5", kStifDefault, false, 0 },
        { "0x1F", kStifDefault, true, 0 },
        { "0x1F", kStifSupportHex, true, 31 },
        { "0X1f", kStifSupportHex, true, 31 },
        { "0xFFFFFFFF", kStifSupportHex, true, -1 },
        { "-0x10", kStifSupportHex, true, -16 },
        { "  0x7fffffffZ", kStifSupportHex, true, 2147483647 },
        { "0x", kStifSupportHex, false, 0 },
        { "0xg", kStifSupportHex, false, 0 },
        { "1F", kStifSupportHex, true, 1 },
        { "2147483647", kStifDefault, true, 2147483647 },
        { "-2147483648", kStifDefault, true, -2147483647 - 1 },
        // Beyond 32 bits the low 32 bits remain.
        { "4294967296", kStifDefault, true, 0 },
        { "4294967297", kStifDefault, true, 1 },
        { "0x123456789", kStifSupportHex, true, 0x23456789 },
        { "99999999999999999999", kStifDefault, true, static_cast<std::int32_t>(1661992959u) },
        { std::string("5\0"
                      "7",
              3),
            kStifDefault, true, 5 },
        { "8", 0xFFFFFFFEu, true, 8 },
    };
    for (const Case& c : cases) {
        // A starting value that no case expects, so a store on failure would be noticed.
        std::int32_t result = 1234;
        EXPECT_EQ(strToIntEx(c.text, c.flags, result), c.ok) << c.text;
        EXPECT_EQ(result, c.ok ? c.value : 1234) << c.text;
    }
}

} // namespace
