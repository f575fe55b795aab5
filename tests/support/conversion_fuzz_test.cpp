/*
 * A seeded generator feeds arbitrary texts, bytes and numbers to the conversions for 3000 rounds.
 * The first half of a round mostly ignores results and only needs the calls to return. The second
 * half writes a value with one conversion, reads it back with its partner and expects the same
 * value. Inputs there are narrowed wherever a pair is exact only for part of its range.
 */
#include "support/conversion_routines.h"

#include "support/number_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Random texts mixing the characters the readers care about with arbitrary
// bytes, so that every branch (digits, separators, GBK pairs, cut-off double
// bytes) gets hit.
class RandomInput {
public:
    explicit RandomInput(std::uint32_t seed)
        : m_engine(seed)
    {
    }

    std::uint32_t number() { return m_engine(); }
    std::int64_t wide() { return static_cast<std::int64_t>((std::uint64_t { m_engine() } << 32) | m_engine()); }
    // Gives 0 to bound - 1. The bound must be above zero, because it is the divisor.
    std::int32_t below(std::int32_t bound)
    {
        return static_cast<std::int32_t>(m_engine() % static_cast<std::uint32_t>(bound));
    }

    // The + 1 makes maxLength itself a possible length, and 0 gives an empty list.
    Bytes bytes(int maxLength)
    {
        Bytes out(static_cast<size_t>(below(maxLength + 1)));
        for (auto& b : out)
            b = static_cast<std::uint8_t>(m_engine());
        return out;
    }

    // maxLength limits the pieces, not the bytes: a GBK character adds two bytes, so 24 pieces can
    // make up to 48 bytes. Of ten kinds, six pick a plain character, two a special piece and two a
    // raw byte.
    GbkText text(int maxLength)
    {
        static const std::string kAlphabet = "0123456789abcdefABCDEFxX{},.:-/ +\t";
        static const std::string kPieces[] = { gbk("年"), gbk("月"), gbk("日"), gbk("时"), gbk("分"), gbk("秒"),
            gbk("１"), gbk("－"), gbk("　"), std::string(1, '\0'), "\xA3", "\xFF" };
        GbkText out;
        const int length = below(maxLength + 1);
        for (int k = 0; k < length; ++k) {
            const int kind = below(10);
            if (kind < 6)
                out += kAlphabet[static_cast<size_t>(below(static_cast<std::int32_t>(kAlphabet.size())))];
            else if (kind < 8)
                out += kPieces[below(std::size(kPieces))];
            else
                out += static_cast<char>(m_engine());
        }
        return out;
    }

private:
    std::mt19937 m_engine;
};

TEST(ConversionFuzz, arbitraryInputNeitherCrashesNorBreaksTheInverses)
{
    const ConversionRoutines conversions;
    // The fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
    RandomInput random(20240229);
    for (int round = 0; round < 3000; ++round) {
        const GbkText text = random.text(24);
        const Bytes data = random.bytes(24);
        const std::int64_t wide = random.wide();
        const auto value = static_cast<std::int32_t>(random.number());
        // The remainder is taken while the number is still unsigned, giving 0 to 39, so start and
        // count run from -10 to 29. That covers negative, zero and past-the-end values for lists
        // of at most 24 bytes.
        const std::int32_t start = static_cast<std::int32_t>(random.number() % 40) - 10;
        const std::int32_t count = static_cast<std::int32_t>(random.number() % 40) - 10;

        // Every conversion on arbitrary input: only "no crash" is checked here.
        std::int32_t parsed = 0;
        GbkText decimal;
        conversions.ipv4FromNumber(wide);
        conversions.numberFromIpv4(text);
        conversions.parseIntText(text, value, parsed);
        conversions.valueFromDigits(text, value);
        conversions.valueFromHex(text, decimal, true);
        conversions.valueFromHexLiteral(text);
        conversions.hexFromInt64(wide, (value & 1) != 0);
        conversions.stripLeadingZeros(text);
        conversions.braceListFromBytes(data, start, count);
        conversions.bytesFromBraceList(text);
        conversions.spacedHexFromBytes(data, start, count);
        conversions.bytesFromSpacedHex(text);
        conversions.byteFromHexPair(text);
        const GbkText fromWide = conversions.gbkFromWide(data);
        EXPECT_EQ(fromWide.find('\0'), GbkText::npos);
        const std::int64_t read = conversions.unixFromTimeText(text);
        // The limits are the first second of year 100 and the last of year 9999; unreadable text
        // must land inside them too.
        EXPECT_GE(read, -59011488000);
        EXPECT_LE(read, 253402271999);

        // The documented inverses.
        EXPECT_EQ(conversions.bytesFromSpacedHex(conversions.spacedHexFromBytes(data)), data);
        EXPECT_EQ(conversions.bytesFromBraceList(conversions.braceListFromBytes(data)), data);
        // Drawn as an unsigned 32-bit number, because values outside that range share texts with
        // others and could not be read back.
        const std::int64_t address = random.number();
        EXPECT_EQ(conversions.numberFromIpv4(conversions.ipv4FromNumber(address)), address);
        const GbkText hex8 = conversions.hex8FromNumber(value);
        EXPECT_EQ(conversions.valueFromHex(hex8, decimal), value);
        EXPECT_EQ(conversions.valueFromHexLiteral(hex8), value);
        EXPECT_EQ(conversions.valueFromDigits(hex8), value);
        EXPECT_TRUE(conversions.parseIntText(textFromInt(value), 0, parsed));
        EXPECT_EQ(parsed, value);
        const auto byte = static_cast<std::uint8_t>(value);
        EXPECT_EQ(conversions.byteFromHexPair(conversions.hexFromByte(byte)), byte);
        // Keeps the low 53 bits, the whole numbers a double holds exactly. With more bits the hex
        // reader may round and the comparison would fail.
        const std::int64_t exact = wide & ((std::int64_t { 1 } << 53) - 1);
        conversions.valueFromHex(conversions.hexFromInt64(exact), decimal, true);
        EXPECT_EQ(decimal, textFromInt(exact));
        EXPECT_EQ(conversions.unixFromTimeText(conversions.timeTextFromUnix(value)), value);
    }
}

} // namespace
