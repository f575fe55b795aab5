#include "support/conversion_routines.h"

#include "support/civil_time.h"
#include "support/date_text.h"
#include "support/number_text.h"
#include "support/pending_events.h"
#include "support/str_to_int.h"
#include "support/wide_text.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Digit value by place in the upper-case table; anything else is -2.
int tableDigit(char c)
{
    const size_t place = kHexDigits.find(c);
    return place == std::string_view::npos ? -2 : static_cast<int>(place);
}

char upperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

int digitIgnoringCase(char c)
{
    return tableDigit(upperAscii(c));
}

// Every stretch between separators is a piece, also an empty one; a final
// separator starts no further piece, and the empty text has none.
std::vector<std::string_view> piecesOf(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (from < text.size()) {
        const size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(from));
            break;
        }
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return pieces;
}

struct ByteRange {
    size_t begin = 0;
    size_t end = 0;
};

// Places count from 1. A start below 1 counts as 1, a count below 1 runs to
// the last byte, and a range that starts beyond the last byte is empty.
ByteRange rangeOf(size_t size, std::int32_t start, std::int32_t count)
{
    const std::int64_t first = start < 1 ? 0 : std::int64_t { start } - 1;
    if (static_cast<std::uint64_t>(first) >= size)
        return {};
    const auto begin = static_cast<size_t>(first);
    const size_t left = size - begin;
    const size_t length = count < 1 ? left : std::min(left, static_cast<size_t>(count));
    return { begin, begin + length };
}

// Next character of a GBK text as the ASCII it stands for: full-width forms
// of the ASCII range and the full-width blank fold to ASCII, any other
// double-byte character reads as 0x80, which no rule below accepts.
char nextFoldedChar(std::string_view text, size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x81 && lead <= 0xFE && i + 1 < text.size()) {
        const auto trail = static_cast<unsigned char>(text[i + 1]);
        i += 2;
        if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE)
            return static_cast<char>(trail - 0x80);
        if (lead == 0xA1 && trail == 0xA1)
            return ' ';
        return static_cast<char>(0x80);
    }
    ++i;
    return static_cast<char>(lead);
}

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer at the start of a piece: white space, an optional sign,
// digits up to the first other character; no digits give 0. Only the low
// eight bits are ever used, so wrapping in 32 bits loses nothing.
std::uint32_t leadingDecimal(std::string_view piece)
{
    size_t i = 0;
    char c = 0;
    do {
        if (i >= piece.size())
            return 0;
        c = nextFoldedChar(piece, i);
    } while (isWhiteSpace(c));
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        if (i >= piece.size())
            return 0;
        c = nextFoldedChar(piece, i);
    }
    std::uint32_t value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
        if (i >= piece.size())
            break;
        c = nextFoldedChar(piece, i);
    }
    return negative ? 0u - value : value;
}

// Decimal 0..255 made of digits only; -1 otherwise.
int octetOf(std::string_view piece)
{
    if (piece.empty())
        return -1;
    int value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > 255)
            return -1;
    }
    return value;
}

// Double to int64 toward zero, saturating, NaN giving 0: the running sum of
// valueFromHex leaves the int64 range for texts of 16 digits and more.
std::int64_t truncateToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

} // namespace

void ConversionRoutines::release() const
{
}

std::unique_ptr<ConversionRoutines> ConversionRoutines::copy() const
{
    return std::make_unique<ConversionRoutines>();
}

GbkText ConversionRoutines::ipv4FromNumber(std::int64_t value) const
{
    if (std::fabs(static_cast<double>(value)) - 4294967295.0 > 0.0000001)
        return "255.255.255.255";
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    return textFromInt(bits >> 24) + "." + textFromInt((bits >> 16) & 0xFF) + "." + textFromInt((bits >> 8) & 0xFF)
        + "." + textFromInt(bits & 0xFF);
}

std::int64_t ConversionRoutines::numberFromIpv4(const GbkText& dotted) const
{
    const std::vector<std::string_view> pieces = piecesOf(dotted, '.');
    if (pieces.size() < 4)
        return 0;
    std::int64_t number = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int octet = octetOf(pieces[k]);
        if (octet < 0)
            return 0;
        number = number * 256 + octet;
    }
    return number;
}

GbkText ConversionRoutines::hex8FromNumber(std::int32_t value) const
{
    auto bits = static_cast<std::uint32_t>(value);
    GbkText text(8, '0');
    for (size_t k = 8; k-- > 0; bits >>= 4)
        text[k] = kHexDigits[bits & 0xF];
    return text;
}

bool ConversionRoutines::parseIntText(const GbkText& text, std::int32_t flags, std::int32_t& result) const
{
    // The original looked the routine up in the shell library on every call;
    // ours is linked in, so there is nothing to load.
    return strToIntEx(text, static_cast<std::uint32_t>(flags), result);
}

std::int32_t ConversionRoutines::valueFromDigits(const GbkText& text, std::int32_t base) const
{
    const auto radix = static_cast<std::uint32_t>(base == 0 ? 16 : base);
    std::uint32_t result = 0;
    for (char c : text)
        result = result * radix + static_cast<std::uint32_t>(tableDigit(upperAscii(c)));
    return static_cast<std::int32_t>(result);
}

std::int32_t ConversionRoutines::valueFromHex(const GbkText& text, GbkText& decimalText, bool wantsDecimal) const
{
    decimalText.clear();
    std::int64_t value = 0;
    const size_t n = text.size();
    for (size_t i = 1; i <= n; ++i) {
        const int digit = digitIgnoringCase(text[i - 1]);
        // 0 x 16^k is 0 even where 16^k no longer fits a double.
        const double term = digit == 0 ? 0.0 : digit * std::pow(16.0, static_cast<double>(n - i));
        value = truncateToInt64(static_cast<double>(value) + term);
    }
    if (wantsDecimal)
        decimalText = textFromInt(value);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int32_t ConversionRoutines::valueFromHexLiteral(const GbkText& text) const
{
    const GbkText literal = text.compare(0, 2, "0x") == 0 ? text : "0x" + text;
    std::int32_t result = 0;
    parseIntText(literal, static_cast<std::int32_t>(kStifSupportHex), result);
    return result;
}

GbkText ConversionRoutines::hexFromByte(std::uint8_t value) const
{
    return { kHexDigits[value >> 4], kHexDigits[value & 0xF] };
}

GbkText ConversionRoutines::hexFromInt64(std::int64_t value, bool byBytes) const
{
    if (byBytes) {
        const auto bits = static_cast<std::uint64_t>(value);
        return hexFromByte(static_cast<std::uint8_t>(bits >> 16)) + hexFromByte(static_cast<std::uint8_t>(bits >> 8))
            + hexFromByte(static_cast<std::uint8_t>(bits));
    }
    if (value < 0) {
        // The division method is meant for values from 0 up; a negative value
        // is written as its 64-bit two's complement, like hex8FromNumber does.
        auto bits = static_cast<std::uint64_t>(value);
        GbkText text;
        for (; bits != 0; bits >>= 4)
            text.insert(text.begin(), kHexDigits[bits & 0xF]);
        return text;
    }
    // Repeated division in double precision, at least once, while the value
    // is above 15; what is left is the leftmost digit. Division by 16 of a
    // double is exact, so this is exact for every value a double holds.
    double rest = static_cast<double>(value);
    GbkText text;
    do {
        text.insert(text.begin(), kHexDigits[static_cast<size_t>(std::fmod(rest, 16.0))]);
        rest = std::trunc(rest / 16.0);
    } while (rest > 15.0);
    text.insert(text.begin(), kHexDigits[static_cast<size_t>(rest)]);
    if (text.front() == '0')
        text = stripLeadingZeros(text);
    return text;
}

GbkText ConversionRoutines::stripLeadingZeros(const GbkText& text) const
{
    const size_t first = text.find_first_not_of('0');
    return first == GbkText::npos ? GbkText() : text.substr(first);
}

GbkText ConversionRoutines::braceListFromBytes(const Bytes& data, std::int32_t start, std::int32_t count) const
{
    const ByteRange range = rangeOf(data.size(), start, count);
    GbkText text = "{";
    for (size_t k = range.begin; k < range.end; ++k) {
        text += textFromInt(data[k]);
        if (k + 1 < range.end) {
            text += ",";
            handlePendingEvents();
        }
    }
    return text + "}";
}

Bytes ConversionRoutines::bytesFromBraceList(const GbkText& text) const
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
        return {};
    Bytes bytes;
    for (std::string_view piece : piecesOf(std::string_view(text).substr(1, text.size() - 2), ',')) {
        bytes.push_back(static_cast<std::uint8_t>(leadingDecimal(piece)));
        handlePendingEvents();
    }
    return bytes;
}

GbkText ConversionRoutines::spacedHexFromBytes(const Bytes& data, std::int32_t start, std::int32_t count) const
{
    const ByteRange range = rangeOf(data.size(), start, count);
    GbkText text;
    for (size_t k = range.begin; k < range.end; ++k) {
        text += hexFromByte(data[k]);
        if (k + 1 < range.end) {
            text += " ";
            handlePendingEvents();
        }
    }
    return text;
}

Bytes ConversionRoutines::bytesFromSpacedHex(const GbkText& text) const
{
    Bytes bytes;
    for (std::string_view piece : piecesOf(text, ' ')) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(byteFromHexPair(GbkText(piece)))));
        handlePendingEvents();
    }
    return bytes;
}

std::int32_t ConversionRoutines::byteFromHexPair(const GbkText& text) const
{
    if (text.empty())
        return 0;
    if (text.size() == 1)
        return digitIgnoringCase(text[0]);
    return digitIgnoringCase(text[0]) * 16 + digitIgnoringCase(text[1]);
}

GbkText ConversionRoutines::gbkFromWide(const Bytes& data) const
{
    return gbkFromUtf16le(data);
}

GbkText ConversionRoutines::timeTextFromUnix(std::int32_t seconds) const
{
    return dateTextFromCivilTime(civilTimeFromEpochSeconds(seconds));
}

std::int64_t ConversionRoutines::unixFromTimeText(const GbkText& text) const
{
    return epochSecondsFromCivilTime(civilTimeFromDateText(text).value_or(kFallbackCivilTime));
}
