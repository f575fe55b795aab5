#pragma once

#include <cstdint>
#include <string_view>

// How a profile file's bytes are encoded. The program's texts are GBK; a
// file that Linux editors saved as UTF-8 is read through a GBK view of its
// lines and written back in UTF-8, so it never ends up in two encodings.
enum class ProfileEncoding : std::uint8_t {
    Gbk,
    Utf8,
    Utf8WithMark, // begins with the byte-order mark EF BB BF, kept on every save
};

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// UTF-8 when the content begins with the mark, or when it holds non-ASCII
// bytes, is valid UTF-8 throughout and is not plausible GBK; GBK otherwise,
// also for an empty or all-ASCII file (the same bytes in both).
ProfileEncoding detectProfileEncoding(std::string_view content);

// Whether every byte from 0x80 up belongs to a pair in the GB2312 rows of
// GBK (both bytes A1-FE), as Chinese text saved as GBK does. UTF-8 Chinese
// text is not: its continuation bytes 80-A0 break such pairs.
bool isPlausibleGbk(std::string_view content);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view content);
