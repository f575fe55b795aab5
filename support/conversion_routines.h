#pragma once

#include "support/gbk_text.h"

#include <cstdint>
#include <memory>

// Conversions between texts, numbers and bytes: IPv4 addresses, hexadecimal
// and other digit texts, two text forms of byte lists, UTF-16 to GBK and the
// program's date-time texts. The object holds nothing; each operation is a
// member only so that the object can be handed around as one table.
//
// Hexadecimal digits are read by their place in "0123456789ABCDEF"; any
// other character counts as the digit value -2 and is not refused. Digits are
// written in upper case. Texts count bytes; a double-byte GBK character is two
// characters here.
//
// braceListFromBytes, bytesFromBraceList, spacedHexFromBytes and
// bytesFromSpacedHex let the window handle its pending events between bytes,
// so on the event thread other handlers may run while they work.
class ConversionRoutines {
public:
    // For the start and count arguments of the two byte-list writers.
    static constexpr std::int32_t kAllBytes = 0;

    void release() const;
    std::unique_ptr<ConversionRoutines> copy() const;

    // The low 32 bits as a dotted quad, or "255.255.255.255" when the value
    // lies outside -4294967295..4294967295.
    GbkText ipv4FromNumber(std::int64_t value) const;
    // The inverse for four decimal pieces 0..255; anything else gives 0.
    std::int64_t numberFromIpv4(const GbkText& dotted) const;
    // Eight upper-case digits, two's complement for negative values.
    GbkText hex8FromNumber(std::int32_t value) const;
    // The shell's StrToIntEx (see support/str_to_int.h); false leaves `result`.
    bool parseIntText(const GbkText& text, std::int32_t flags, std::int32_t& result) const;
    // Digits in any base (0 means 16), the result cut to 32 bits after each.
    std::int32_t valueFromDigits(const GbkText& text, std::int32_t base = 0) const;
    // Hexadecimal summed in double precision; the low 32 bits are returned and,
    // when asked for, the whole 64-bit value as decimal text.
    std::int32_t valueFromHex(const GbkText& text, GbkText& decimalText, bool wantsDecimal = false) const;
    // "1F" or "0x1F" through parseIntText with hexadecimal allowed; 0 when
    // that fails.
    std::int32_t valueFromHexLiteral(const GbkText& text) const;
    GbkText hexFromByte(std::uint8_t value) const;
    // Shortest upper-case hexadecimal, 0 giving the empty text; with `byBytes`
    // always the six digits of the low three bytes.
    GbkText hexFromInt64(std::int64_t value, bool byBytes = false) const;
    GbkText stripLeadingZeros(const GbkText& text) const;
    // "{1,2,255}" of the bytes from place `start` (from 1), `count` of them;
    // below 1, start counts as 1 and count as "to the last byte".
    GbkText braceListFromBytes(const Bytes& data, std::int32_t start = 1, std::int32_t count = kAllBytes) const;
    Bytes bytesFromBraceList(const GbkText& text) const;
    // "01 02 FF", the range chosen as in braceListFromBytes.
    GbkText spacedHexFromBytes(const Bytes& data, std::int32_t start = 1, std::int32_t count = kAllBytes) const;
    Bytes bytesFromSpacedHex(const GbkText& text) const;
    // The first two characters as high and low digit (one character: low).
    std::int32_t byteFromHexPair(const GbkText& text) const;
    // UTF-16LE bytes to GBK (see support/wide_text.h).
    GbkText gbkFromWide(const Bytes& data) const;
    // Date-time text of the epoch (1970-1-1 8:00:00) plus `seconds`.
    GbkText timeTextFromUnix(std::int32_t seconds) const;
    // Seconds from the epoch to a date-time text; a text that names no valid
    // moment stands for 1 January of the year 100, 00:00:00.
    std::int64_t unixFromTimeText(const GbkText& text) const;
};
