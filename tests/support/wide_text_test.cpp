#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    const Case cases[] = {
        { u"", "", "empty" },
        { u"abc", "abc", "ascii" },
        { u"端口映射", gbk("端口映射"), "chinese" },
        { u"a\u00E9b", gbk("aéb"), "precomposed pinyin letter" },
        { u"ae\u0301", gbk("aé"), "letter with combining accent composes" },
        { u"u\u0308\u0304", gbk("ǖ"), "two accents compose step by step" },
        { u"\u0101", gbk("ā"), "macron a" },
        { u"A\u0301", "A?", "no precomposed form in GBK stays separate" },
        { u"x\u0301", "x?", "no composition known" },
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

TEST(WideText, ignoresAnOddLastByte)
{
    Bytes bytes = utf16le(u"hi");
    bytes.push_back(0x41);
    EXPECT_EQ(gbkFromUtf16le(bytes), "hi");
    EXPECT_EQ(gbkFromUtf16le(Bytes { 0x41 }), "");
}

} // namespace
