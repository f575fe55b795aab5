#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Every text the program holds (records, INI values, control texts) is a GBK
// (code page 936) byte string; lengths and positions count bytes. UTF-8 exists
// only in source literals and at the widget boundary.
using GbkText = std::string;

// A counted array of 8-bit values; may hold zero bytes.
using Bytes = std::vector<std::uint8_t>;

// The program's own texts are written readably in UTF-8 in the source and
// turned into GBK here. Characters GBK lacks become "?".
GbkText gbk(std::string_view utf8);

// Same conversion, for texts typed into widgets.
GbkText gbkFromUtf8(std::string_view utf8);

// For display: invalid or truncated GBK sequences become U+FFFD, so a value
// read from a damaged file still shows, while the record keeps its bytes.
std::string utf8FromGbk(std::string_view gbkText);

// Bytes taken as text end before their first zero byte.
GbkText textFromBytes(const Bytes& bytes);
Bytes bytesFromText(std::string_view text);
