#pragma once

#include <cstdint>
#include <string_view>

// Flag values of the classic shell string-to-integer routine.
inline constexpr std::uint32_t kStifDefault = 0;
inline constexpr std::uint32_t kStifSupportHex = 1;

// Reads an integer the way the shell's StrToIntEx does:
//   optional leading white space, an optional "+" or "-", then decimal digits;
//   with kStifSupportHex, "0x" or "0X" followed by hexadecimal digits (either
//   case) after the sign is read as hexadecimal instead.
// Reading stops at the first character that cannot continue the number; the
// rest is ignored. Values beyond 32 bits keep their low 32 bits, as the
// original documents. Other flag bits are ignored.
//
// Returns false when no digit follows (also for "0x" with no hex digit after
// it). On failure `result` is left untouched: the original leaves it
// undefined, and callers that start it at 0 then read 0.
bool strToIntEx(std::string_view text, std::uint32_t flags, std::int32_t& result);
