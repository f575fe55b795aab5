/*
 * Holds the two conversions to GBK, from UTF-16LE bytes and from code points, to expected bytes.
 * The shared composition table goes through both, so they must agree on it. They differ on zero
 * characters: the first stops at one, the second keeps it.
 */
#include "support/wide_text.h"

#include "testing/composition_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Low byte first whatever the host's byte order: U+0101 becomes 01 01, U+00E9 becomes E9 00.
Bytes utf16le(const std::u16string& text)
{
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

TEST(WideText, convertsToGbkWithQuestionMarksForTheRest)
{
    struct Case {
        std::u16string wide;
        GbkText expected;
        const char* what;
    };
    // Literals are split after \xD800 because a following "b" would be read as one more hex digit.
    const Case cases[] = {
        { u"", "", "empty" },
        { u"abc", "abc", "ascii" },
        { u"端口映射", gbk("端口映射"), "chinese" },
        { u"a\u00E9b", gbk("aéb"), "precomposed pinyin letter" },
        { u"\u0101", gbk("ā"), "macron a" },
        { u"\u0301", "?", "accent alone" },
        { u"\U0001F600!", "?!", "character beyond GBK is one question mark" },
        { u"a\xD800"
          u"b",
            "a?b", "lone high surrogate" },
        { u"a\xDC00"
          u"b",
            "a?b", "lone low surrogate" },
        { u"\xDC00\xD800", "??", "surrogates in the wrong order" },
        { u"a\xD800", "a?", "high surrogate at the end" },
        { std::u16string(u"ab\0cd", 5), "ab", "ends before the first zero" },
        { std::u16string(u"\0x", 2), "", "zero first" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(gbkFromUtf16le(utf16le(c.wide)), c.expected) << c.what;
}

TEST(WideText, combiningMarksComposeWhereGbkHasTheCharacter)
{
    for (const CompositionCase& c : compositionCases()) {
        EXPECT_EQ(gbkFromUtf16le(utf16le(c.typed)), c.expected) << c.what;
        // Widening unit by unit gives true code points only while no case in the table holds a
        // surrogate pair.
        EXPECT_EQ(gbkFromCodePoints(std::u32string(c.typed.begin(), c.typed.end())), c.expected) << c.what;
    }
}

TEST(WideText, codePointsKeepZeroCharacters)
{
    EXPECT_EQ(gbkFromCodePoints(std::u32string(U"a\0e\u0301", 4)), std::string("a\0", 2) + gbk("é"));
}

TEST(WideText, ignoresAnOddLastByte)
{
    // Gives 68 00 69 00; the 41 added next has no high byte to pair with.
    Bytes bytes = utf16le(u"hi");
    bytes.push_back(0x41);
    EXPECT_EQ(gbkFromUtf16le(bytes), "hi");
    EXPECT_EQ(gbkFromUtf16le(Bytes { 0x41 }), "");
}

} // namespace
