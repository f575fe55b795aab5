#pragma once

#include "support/gbk_text.h"

#include <string>
#include <string_view>

// Text typed or pasted may carry a letter and its accent as two characters
// (e + U+0301); GBK holds many such letters only precomposed (é). Each mark
// that Unicode composes canonically with the letter before it (possibly past
// other marks, as canonical composition allows) into a character GBK has is
// folded into that letter. Nothing is ever decomposed or replaced otherwise:
// a character GBK has keeps its own bytes, and a pair GBK lacks composed (Á)
// stays two characters.
std::u32string composedForGbk(std::u32string_view text);

// Code points to GBK after composedForGbk; every character GBK lacks becomes
// "?". Zero characters are kept.
GbkText gbkFromCodePoints(std::u32string_view text);

// Turns UTF-16LE text (byte length / 2 code units; an odd last byte is
// ignored) into GBK the way the system's wide-to-multibyte conversion to code
// page 936 does with its composite check:
// - marks compose as composedForGbk says (e + U+0301 gives é, A + U+0301
//   stays "A?");
// - every character GBK lacks, and every unpaired surrogate, becomes "?";
// - the result ends before its first zero byte (a U+0000 in the input).
GbkText gbkFromUtf16le(const Bytes& data);
