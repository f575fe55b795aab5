#pragma once

#include "support/gbk_text.h"

#include <cstdint>

// CRC-32 of ISO-HDLC (IEEE 802.3, zlib, PNG): reflected polynomial
// 0xEDB88320, register preset to all ones, result inverted.
std::uint32_t crc32Of(const Bytes& data);
