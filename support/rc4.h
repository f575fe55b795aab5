#pragma once

#include "support/gbk_text.h"

#include <string_view>

// RC4 (ARCFOUR) with the key's bytes; the same call enciphers and deciphers.
// An empty key skips the key schedule, leaving the identity permutation, so
// the output is still a fixed key stream rather than an error.
Bytes rc4Transform(const Bytes& data, std::string_view key);
