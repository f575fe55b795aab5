/*
 * Table-driven tests fix the exact results of the number, hex, byte list, character set and time
 * conversions, including what they return for malformed input. Many of these results are
 * conventions rather than errors: invalid digits still count, ranges are clamped and unreadable
 * input yields a fixed value. A change in one of them shows up here as a changed row. The last
 * test installs a pump callback to count how often the byte list conversions let pending events
 * run.
 */
#include "support/conversion_routines.h"

#include "support/pending_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

class ConversionRoutinesTest : public ::testing::Test {
protected:
    ConversionRoutines conversions;
};

// The copy is released before the fixture's own object. That object is a plain member and is still
// destroyed after the test, so release() must leave it in a destroyable state.
TEST_F(ConversionRoutinesTest, copyAndReleaseCarryNoState)
{
    auto other = conversions.copy();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->hexFromByte(10), "0A");
    other->release();
    conversions.release();
}

TEST_F(ConversionRoutinesTest, ipv4FromNumber)
{
    const struct {
        std::int64_t value;
        const char* text;
    } cases[] = {
        { 3232235521, "192.168.0.1" },
        { 0, "0.0.0.0" },
        { 4294967295, "255.255.255.255" },
        { 4294967296, "255.255.255.255" },
        { -1, "255.255.255.255" },
        { -256, "255.255.255.0" },
        { -4294967295, "0.0.0.1" },
        { -4294967296, "255.255.255.255" },
        { 16909060, "1.2.3.4" },
        { kInt64Max, "255.255.255.255" },
        { kInt64Min, "255.255.255.255" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.ipv4FromNumber(c.value), c.text) << c.value;
}

TEST_F(ConversionRoutinesTest, numberFromIpv4)
{
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        { "192.168.0.1", 3232235521 },
        { "0.0.0.0", 0 },
        { "255.255.255.255", 4294967295 },
        { "1.2.3.4.", 16909060 },
        { "1.2.3.4.junk", 16909060 },
        { "010.0.0.1", 167772161 },
        // Anything but four decimal pieces 0..255 gives 0.
        { "", 0 },
        { "1.2.3", 0 },
        { "1.2.3.", 0 },
        { "1..3.4", 0 },
        { "1.2.3.256", 0 },
        { "1.2.3.-4", 0 },
        { " 1.2.3.4", 0 },
        { "a.b.c.d", 0 },
        { "1.2.3.99999999999999999999", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.numberFromIpv4(c.text), c.value) << c.text;
}

TEST_F(ConversionRoutinesTest, hex8FromNumber)
{
    // Negative values are written as their 32-bit pattern, and the text is padded to eight digits.
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = { { 255, "000000FF" }, { -1, "FFFFFFFF" }, { 0, "00000000" }, { kInt32Min, "80000000" },
        { 0x1234ABCD, "1234ABCD" } };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.hex8FromNumber(c.value), c.text) << c.value;
}

TEST_F(ConversionRoutinesTest, parseIntTextPassesEverythingThrough)
{
    // 77 is a marker. It is set again before the failing call to prove that a refused text leaves
    // the result untouched.
    std::int32_t result = 77;
    EXPECT_TRUE(conversions.parseIntText(" -12x", 0, result));
    EXPECT_EQ(result, -12);
    EXPECT_TRUE(conversions.parseIntText("0x1f", 1, result));
    EXPECT_EQ(result, 31);
    result = 77;
    EXPECT_FALSE(conversions.parseIntText("x", 1, result));
    EXPECT_EQ(result, 77);
}

TEST_F(ConversionRoutinesTest, valueFromDigits)
{
    // Each digit is added after multiplying the sum by the base, modulo 2^32. Letters outside the
    // hex digits count as -2, so "zz" in base 36 is -2 * 36 - 2 = -74. Base 0 reads as 16, while
    // other odd bases are used as given: "12" in base -10 is -10 + 2 = -8.
    const struct {
        const char* text;
        std::int32_t base;
        std::int32_t value;
    } cases[] = {
        { "ff", 0, 255 },
        { "777", 8, 511 },
        { "1G", 16, 14 }, // G is not a digit: 1 * 16 - 2
        { "100000000", 16, 0 },
        { "", 16, 0 },
        { "", 0, 0 },
        { "1010", 2, 10 },
        { "9", 8, 9 }, // digits at or above the base are not refused
        { "FFFFFFFF", 16, -1 },
        { "zz", 36, -74 },
        { "12", -10, -8 },
        { "123", 1, 6 },
        { "99999999999999999999", 10, static_cast<std::int32_t>(1661992959u) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.valueFromDigits(c.text, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(conversions.valueFromDigits("ff"), 255);
}

TEST_F(ConversionRoutinesTest, valueFromHex)
{
    // The 32-bit value is the low half of the same 64-bit number that the decimal text shows.
    // "FFFFFFFFFF" is 2^40 - 1, whose low half is -1. In the row for 2^53 + 1 the value is 0 and
    // not 1, because the rounding has already happened before the low half is taken.
    const struct {
        const char* text;
        std::int32_t value;
        const char* decimal;
    } cases[] = {
        { "FFFFFFFFFF", -1, "1099511627775" },
        { "ff", 255, "255" },
        { "", 0, "0" },
        { "7FFFFFFF", kInt32Max, "2147483647" },
        { "100000000", 0, "4294967296" },
        { "G", -2, "-2" },
        { "1G", 14, "14" },
        // 2^53 + 1 is no longer exact in double precision.
        { "20000000000001", 0, "9007199254740992" },
        // Past 2^63 the sum stays at the largest 64-bit value.
        { "FFFFFFFFFFFFFFFFFF", -1, "9223372036854775807" },
    };
    for (const auto& c : cases) {
        // Starting from "junk" shows that the text is overwritten both ways: filled when the flag
        // is true, emptied when it is left out.
        GbkText decimal = "junk";
        EXPECT_EQ(conversions.valueFromHex(c.text, decimal, true), c.value) << c.text;
        EXPECT_EQ(decimal, c.decimal) << c.text;
        decimal = "junk";
        EXPECT_EQ(conversions.valueFromHex(c.text, decimal), c.value) << c.text;
        EXPECT_EQ(decimal, "") << c.text;
    }
    GbkText decimal;
    // 16^5000 is far beyond the range of a double, yet leading zeros must still add nothing. The
    // run of invalid letters below checks the other end, where a hugely negative sum stays at the
    // smallest 64-bit value.
    const GbkText longText(5000, '0');
    EXPECT_EQ(conversions.valueFromHex(longText + "1", decimal, true), 1);
    EXPECT_EQ(decimal, "1");
    conversions.valueFromHex(GbkText(5000, 'x'), decimal, true);
    EXPECT_EQ(decimal, "-9223372036854775808");
}

TEST_F(ConversionRoutinesTest, valueFromHexLiteral)
{
    // Unlike valueFromDigits, this reader gives 0 for "zz" instead of counting invalid letters.
    // More than eight digits keep the low 32 bits, so "123456789" loses its leading 1.
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        { "1F", 31 },
        { "0x1F", 31 },
        { "0x", 0 },
        { "", 0 },
        { "FFFFFFFF", -1 },
        { "0X1F", 0 }, // only a lower-case x counts as the prefix: "0x0X1F" reads "0"
        { "zz", 0 },
        { "-1", 0 },
        { "123456789", 0x23456789 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.valueFromHexLiteral(c.text), c.value) << c.text;
}

TEST_F(ConversionRoutinesTest, hexFromByteAndStripLeadingZeros)
{
    EXPECT_EQ(conversions.hexFromByte(10), "0A");
    EXPECT_EQ(conversions.hexFromByte(0), "00");
    EXPECT_EQ(conversions.hexFromByte(255), "FF");
    // Text made only of zeros becomes empty and does not keep a last "0". Zeros after the first
    // other character stay.
    const struct {
        const char* text;
        const char* stripped;
    } cases[] = { { "0100", "100" }, { "000", "" }, { "", "" }, { "100", "100" }, { "0a0", "a0" } };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.stripLeadingZeros(c.text), c.stripped) << c.text;
}

TEST_F(ConversionRoutinesTest, hexFromInt64)
{
    // Without byBytes there is no padding and 0 gives an empty text. With it the result is the low
    // three bytes in six digits: 0x123456789A becomes "56789A" and 255 becomes "0000FF".
    const struct {
        std::int64_t value;
        bool byBytes;
        const char* text;
    } cases[] = {
        { 255, false, "FF" },
        { 16, false, "10" },
        { 0, false, "" },
        { 1, false, "1" },
        { 15, false, "F" },
        { 0x123456789A, false, "123456789A" },
        { kInt64Max, false, "8000000000000000" }, // the double nearest 2^63 - 1 is 2^63
        { -1, false, "FFFFFFFFFFFFFFFF" },
        { kInt64Min, false, "8000000000000000" },
        { 0x123456789A, true, "56789A" },
        { 0, true, "000000" },
        { -1, true, "FFFFFF" },
        { 255, true, "0000FF" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.hexFromInt64(c.value, c.byBytes), c.text) << c.value << " " << c.byBytes;
    EXPECT_EQ(conversions.hexFromInt64(255), "FF");
}

TEST_F(ConversionRoutinesTest, braceListFromBytes)
{
    const Bytes data { 1, 2, 255 };
    // start counts from 1, and smaller values mean 1. A count of zero or less runs to the end, and
    // a larger one is cut there. The rows with kInt32Max for both make sure that start plus count
    // does not overflow into a wrong range.
    const struct {
        Bytes data;
        std::int32_t start;
        std::int32_t count;
        const char* text;
    } cases[] = {
        { data, 1, 0, "{1,2,255}" },
        { data, 2, 1, "{2}" },
        { data, 0, 2, "{1,2}" },
        { data, 2, 100, "{2,255}" },
        { data, 3, -5, "{255}" },
        { data, kInt32Min, kInt32Max, "{1,2,255}" },
        { data, 4, 1, "{}" }, // start beyond the last byte: nothing in the range
        { data, kInt32Max, kInt32Max, "{}" },
        { {}, 1, 0, "{}" },
        { { 0 }, 1, 0, "{0}" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.braceListFromBytes(c.data, c.start, c.count), c.text) << c.start << "," << c.count;
    EXPECT_EQ(conversions.braceListFromBytes(data), "{1,2,255}");
}

TEST_F(ConversionRoutinesTest, bytesFromBraceList)
{
    // Both braces are required, otherwise the list is empty. A piece is read as a number up to the
    // first character that does not fit, and its low byte is kept: 256 gives 0, -1 gives 255 and
    // "3 4" gives 3. An empty piece is 0 unless it is the last, so "{,}" holds one byte and not
    // two. Full-width digits, signs and spaces are read like the plain ones.
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        { "{1,2,255}", { 1, 2, 255 } },
        { "1,2", {} },
        { "{1,2", {} },
        { "1,2}", {} },
        { "{}", {} },
        { "{", {} },
        { "}", {} },
        { "", {} },
        { "{256,-1, 7,x}", { 0, 255, 7, 0 } },
        { "{,}", { 0 } },
        { "{1,}", { 1 } },
        { "{,1}", { 0, 1 } },
        { "{ +3,\t-0,12abc,3 4}", { 3, 0, 12, 3 } },
        { "{99999999999999999999}", { static_cast<std::uint8_t>(1661992959u & 0xFF) } },
        { gbk("{１２,　－３,＋4,一}"), { 12, 253, 4, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.bytesFromBraceList(c.text), c.bytes) << c.text;
}

TEST_F(ConversionRoutinesTest, spacedHexFromBytes)
{
    const Bytes data { 1, 2, 255 };
    // start and count follow the same rules as for the brace list, but an empty range gives an
    // empty text because there are no braces.
    const struct {
        std::int32_t start;
        std::int32_t count;
        const char* text;
    } cases[] = { { 1, 0, "01 02 FF" }, { 2, 1, "02" }, { 0, 2, "01 02" }, { 3, 9, "FF" }, { 4, 0, "" } };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.spacedHexFromBytes(data, c.start, c.count), c.text) << c.start << "," << c.count;
    EXPECT_EQ(conversions.spacedHexFromBytes({}), "");
    EXPECT_EQ(conversions.spacedHexFromBytes(data), "01 02 FF");
}

TEST_F(ConversionRoutinesTest, bytesFromSpacedHex)
{
    // A space ends a piece, so a leading space yields a zero byte while a trailing one yields
    // nothing. Only the first two digits of a piece count: "ABC" is AB. Invalid letters are -2
    // here too, so "G1" is -2 * 16 + 1 = -31, stored as 225.
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        { "A", { 0x0A } },
        { "01 02 FF", { 1, 2, 255 } },
        { "01  02", { 1, 0, 2 } }, // two spaces: an empty piece between them
        { "01 ", { 1 } }, // a trailing space adds nothing
        { " 01", { 0, 1 } },
        { "", {} },
        { "ff", { 255 } },
        { "ABC", { 0xAB } },
        { "xx", { static_cast<std::uint8_t>(-34) } },
        { "G1", { static_cast<std::uint8_t>(-31) } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.bytesFromSpacedHex(c.text), c.bytes) << c.text;
}

TEST_F(ConversionRoutinesTest, byteFromHexPair)
{
    // The result is a 32-bit number and is not cut to a byte, which is why "gg" stays -34 instead
    // of becoming 222.
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = { { "ff", 255 }, { "F", 15 }, { "ABC", 171 }, { "", 0 }, { "0a", 10 }, { "g", -2 }, { "gg", -34 },
        { "1g", 14 } };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.byteFromHexPair(c.text), c.value) << c.text;
}

TEST_F(ConversionRoutinesTest, gbkFromWide)
{
    EXPECT_EQ(conversions.gbkFromWide({}), "");
    // The input is UTF-16 with the low byte first: EF 7A is U+7AEF. In the next check D800 is half
    // of a surrogate pair with no partner and turns into a question mark.
    EXPECT_EQ(conversions.gbkFromWide({ 0x61, 0x00, 0xEF, 0x7A }), gbk("a端"));
    EXPECT_EQ(conversions.gbkFromWide({ 0x00, 0xD8, 0x61, 0x00 }), "?a");
}

TEST_F(ConversionRoutinesTest, timeTextFromUnix)
{
    // Zero parts are dropped from the end only. Second 1 keeps its zero minutes, second 0 stops at
    // the hour, and midnight leaves just the date.
    const struct {
        std::int32_t seconds;
        const char* utf8;
    } cases[] = {
        { 0, "1970年1月1日8时" },
        { 1, "1970年1月1日8时0分1秒" },
        { 57600, "1970年1月2日" },
        { -28800, "1970年1月1日" },
        { 60, "1970年1月1日8时1分" },
        { kInt32Max, "2038年1月19日11时14分7秒" },
        { kInt32Min, "1901年12月14日4时45分52秒" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.timeTextFromUnix(c.seconds), gbk(c.utf8)) << c.seconds;
}

TEST_F(ConversionRoutinesTest, unixFromTimeText)
{
    // This is midnight on 1 January of year 100, the result for text that cannot be read or is no
    // valid moment. A caller cannot tell it from a real "100-1-1".
    constexpr std::int64_t kYear100 = -59011488000;
    const struct {
        const char* utf8;
        std::int64_t seconds;
    } cases[] = {
        { "1970-1-1 8:00:00", 0 },
        { "1970年1月1日8时0分1秒", 1 },
        { "1970-1-1", -28800 },
        { "9999-12-31 23:59:59", 253402271999 },
        { "100-1-1", kYear100 },
        { "", kYear100 },
        { "not a date", kYear100 },
        { "2023-2-29", kYear100 },
        { "2024-1-1 25:00", kYear100 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversions.unixFromTimeText(gbk(c.utf8)), c.seconds) << c.utf8;
}

TEST_F(ConversionRoutinesTest, everyWrittenTimeTextReadsBack)
{
    // A walk over the whole 32-bit range with a step that hits all kinds of
    // seconds, minutes and hours, plus the ends of the range.
    for (std::int64_t s = kInt32Min; s <= kInt32Max; s += 999983) {
        // The loop counts in 64 bits because the last step goes past kInt32Max, which would
        // overflow a 32-bit counter and keep the loop from ending properly.
        const auto seconds = static_cast<std::int32_t>(s);
        EXPECT_EQ(conversions.unixFromTimeText(conversions.timeTextFromUnix(seconds)), seconds) << seconds;
    }
    for (std::int32_t seconds : { kInt32Min, kInt32Max, 0, -1, 1, -28800, -28799, 57600 })
        EXPECT_EQ(conversions.unixFromTimeText(conversions.timeTextFromUnix(seconds)), seconds) << seconds;
}

// Counts pump calls for as long as it lives. The installed callback holds this object's address,
// so the destructor must remove it before the object is gone.
class PendingEventsCounter {
public:
    PendingEventsCounter()
    {
        setPendingEventsPump([this] { ++m_count; });
    }
    ~PendingEventsCounter() { setPendingEventsPump(nullptr); }
    int count() const { return m_count; }

private:
    int m_count = 0;
};

TEST_F(ConversionRoutinesTest, byteListsLetPendingEventsRunBetweenBytes)
{
    struct Case {
        const char* what;
        std::function<void()> run;
        int calls;
    };
    const Bytes three { 1, 2, 3 };
    // The writers pump only between bytes, so three bytes give 2 calls and one byte gives none.
    // The readers pump after each piece, the last included, so three pieces give 3.
    const Case cases[] = {
        { "braceListFromBytes: between bytes", [&] { conversions.braceListFromBytes(three); }, 2 },
        { "spacedHexFromBytes: between bytes", [&] { conversions.spacedHexFromBytes(three); }, 2 },
        { "braceListFromBytes: one byte", [&] { conversions.braceListFromBytes({ 7 }); }, 0 },
        { "bytesFromBraceList: after each piece", [&] { conversions.bytesFromBraceList("{1,2,3}"); }, 3 },
        { "bytesFromSpacedHex: after each piece", [&] { conversions.bytesFromSpacedHex("01 02 03"); }, 3 },
        { "bytesFromSpacedHex: empty", [&] { conversions.bytesFromSpacedHex(""); }, 0 },
    };
    for (const Case& c : cases) {
        // A new counter per case starts at zero and removes its pump before the next case installs
        // another.
        PendingEventsCounter counter;
        c.run();
        EXPECT_EQ(counter.count(), c.calls) << c.what;
    }
}

} // namespace
