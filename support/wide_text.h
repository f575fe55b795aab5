#pragma once

#include "support/gbk_text.h"

// Turns UTF-16LE text (byte length / 2 code units; an odd last byte is
// ignored) into GBK the way the system's wide-to-multibyte conversion to code
// page 936 does with its composite check:
// - a letter followed by a combining accent becomes the precomposed letter
//   when GBK has it (e + U+0301 gives é), and stays two characters otherwise;
// - every character GBK lacks, and every unpaired surrogate, becomes "?";
// - the result ends before its first zero byte (a U+0000 in the input).
GbkText gbkFromUtf16le(const Bytes& data);
