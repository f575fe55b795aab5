/*
 * Checks the conversions between UTF-8 and GBK, and the conversions between numbers and text. Bad
 * input gives a substitute and no failure: characters that can't be converted become replacement
 * marks, a text without a leading number counts as 0, and integers out of range stop at the
 * nearest limit.
 */
#include "support/gbk_text.h"
#include "support/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(GbkTextTest, programTextsBecomeGbkBytes)
{
    // The expected values are spelled as bytes so that they don't depend on the conversion under
    // test. Each Chinese character takes two bytes, while ASCII stays as it is.
    EXPECT_EQ(gbk("真"), "\xD5\xE6");
    EXPECT_EQ(gbk("假"), "\xBC\xD9");
    EXPECT_EQ(gbk("读取失败"), "\xB6\xC1\xC8\xA1\xCA\xA7\xB0\xDC");
    EXPECT_EQ(gbk("abc"), "abc");
    EXPECT_EQ(gbk(""), "");
}

TEST(GbkTextTest, roundTripThroughUtf8)
{
    for (const char* utf8 : { "端口映射", "同IP限制:", "成功映射(可以使用)", "！～　" })
        EXPECT_EQ(utf8FromGbk(gbk(utf8)), utf8);
}

TEST(GbkTextTest, charactersGbkLacksBecomeQuestionMarks)
{
    // The four UTF-8 bytes of the emoji give one question mark, not four. The literal is split
    // before the b, which would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(gbkFromUtf8("a\xF0\x9F\x98\x80"
                          "b"),
        "a?b"); // an emoji
    EXPECT_EQ(gbkFromUtf8("\xFF"), "?"); // not UTF-8 at all
}

TEST(GbkTextTest, invalidGbkShowsReplacementCharacters)
{
    // A lone lead byte at the end, and a lead byte followed by an invalid trail.
    EXPECT_EQ(utf8FromGbk("ab\x81"), "ab\xEF\xBF\xBD");
    EXPECT_EQ(utf8FromGbk("\xFF"
                          "x"),
        "\xEF\xBF\xBD"
        "x");
    EXPECT_EQ(utf8FromGbk("\xD5\xE6\xFF"), "真\xEF\xBF\xBD");
}

TEST(GbkTextTest, bytesBecomeTextUpToTheFirstZero)
{
    // Both ends are accepted: the first zero byte, or the end of the data when there is none.
    EXPECT_EQ(textFromBytes(Bytes { 'a', 'b', 0, 'c' }), "ab");
    EXPECT_EQ(textFromBytes(Bytes { 'a', 'b' }), "ab");
    EXPECT_EQ(textFromBytes(Bytes {}), "");
    EXPECT_EQ(textFromBytes(Bytes { 0 }), "");
}

TEST(NumberTextTest, readsTheLongestLeadingDecimalNumber)
{
    struct Case {
        GbkText text;
        double expected;
    };
    // An exponent counts when digits follow it, so "1e+" reads as 1. Forms that strtod would
    // accept are not numbers here: "inf" and "nan" give 0, and "0x1A" stops after its zero.
    // Full-width characters mix freely with plain ones.
    const Case cases[] = {
        { "80", 80 },
        { "  8080abc", 8080 },
        { "+12", 12 },
        { "-3.5", -3.5 },
        { "2.9", 2.9 },
        { ".5", 0.5 },
        { "5.", 5 },
        { "1e3", 1000 },
        { "1E+2x", 100 },
        { "1e", 1 },
        { "1e+", 1 },
        { "abc", 0 },
        { "", 0 },
        { "-", 0 },
        { ".", 0 },
        { "0x1A", 0 },
        { "inf", 0 },
        { "nan", 0 },
        { "\t 7", 7 },
        { "1 2", 1 },
        { gbk("８０８０"), 8080 }, // full-width digits
        { gbk("　８０"), 80 }, // full-width blank
        { gbk("－２．５"), -2.5 }, // full-width sign and point
        { gbk("８0８"), 808 }, // mixed widths
        { gbk("端口80"), 0 }, // a number must lead
        { "1e400", std::numeric_limits<double>::infinity() },
        { "1e-400", 0 },
    };
    // The text is turned into UTF-8 for the failure message, since raw GBK bytes would be
    // unreadable there.
    for (const Case& c : cases)
        EXPECT_EQ(numberFromText(c.text), c.expected) << utf8FromGbk(c.text);
}

TEST(NumberTextTest, fullWidthLookalikeInsideAnotherCharacterIsNotADigit)
{
    // 0xA3 here is the trail byte of a character, not the lead of a full-width digit.
    EXPECT_EQ(numberFromText("\x81\xA3\xB0"), 0);
}

TEST(NumberTextTest, integersTruncateTowardZeroAndSaturate)
{
    struct Case {
        GbkText text;
        std::int32_t expected;
    };
    // Values out of range go to the nearest limit, unlike strToIntEx, which keeps the low 32 bits.
    // The fraction is cut and not rounded, so -2.9 gives -2.
    const Case cases[] = {
        { "2.9", 2 },
        { "-2.9", -2 },
        { "65535", 65535 },
        { "99999999999", std::numeric_limits<std::int32_t>::max() },
        { "-99999999999", std::numeric_limits<std::int32_t>::min() },
        { "1e400", std::numeric_limits<std::int32_t>::max() },
        { "x", 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(intFromText(c.text), c.expected) << c.text;
    // Converting NaN to an integer with a plain cast is undefined in C++, so it needs a result of
    // its own.
    EXPECT_EQ(truncateToInt32(std::nan("")), 0);
}

TEST(NumberTextTest, numbersBecomeTextAsPrintfWrites)
{
    EXPECT_EQ(textFromInt(0), "0");
    EXPECT_EQ(textFromInt(-42), "-42");
    EXPECT_EQ(textFromInt(2147483647), "2147483647");
    struct Case {
        double value;
        const char* expected;
    };
    // The results match printf with %.13g. 9999999999999 has 13 digits and is written out, while
    // 1e13 would need 14 and switches to an exponent. At the small end 0.0001 is still plain and
    // 0.00001 becomes 1e-05.
    const Case cases[] = {
        { 0.0, "0" },
        { 0.001, "0.001" },
        { 1.5, "1.5" },
        { 1048.576, "1048.576" },
        { 1234567.89, "1234567.89" },
        { 1e12, "1000000000000" },
        { 9999999999999.0, "9999999999999" },
        { 1e13, "1e+13" },
        { 0.0001, "0.0001" },
        { 0.00001, "1e-05" },
        { 1.0 / 3.0, "0.3333333333333" },
        { -2.5, "-2.5" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(textFromDouble(c.value), c.expected) << c.value;
}

TEST(NumberTextTest, booleanTexts)
{
    EXPECT_EQ(textFromBool(true), gbk("真"));
    EXPECT_EQ(textFromBool(false), gbk("假"));
}

} // namespace
