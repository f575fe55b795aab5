#pragma once

#include "support/gbk_text.h"

#include <cstdint>

// Reads the longest leading decimal number of a text as a double: leading
// blanks, an optional sign, digits, a decimal point, an exponent. Full-width
// GBK characters of the ASCII range and the full-width blank count as their
// ASCII forms. A text with no number gives 0.
double numberFromText(std::string_view text);

// numberFromText truncated toward zero; values outside int32 saturate and a
// non-finite value gives 0, so no conversion is ever undefined.
std::int32_t intFromText(std::string_view text);

// Saturating, truncating double to int32 conversion used wherever a number
// read from a text becomes an integer.
std::int32_t truncateToInt32(double value);

// "%d"
GbkText textFromInt(std::int64_t value);

// "%.13g"
GbkText textFromDouble(double value);

// "真" / "假"
const GbkText& textFromBool(bool value);
