#include "support/crc32.h"

#include <array>

std::uint32_t crc32Of(const Bytes& data)
{
    // Built on every call: the table is cheap next to any data worth a
    // checksum, and nothing is shared between threads.
    std::array<std::uint32_t, 256> table;
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t entry = n;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1u) != 0 ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
        table[n] = entry;
    }
    std::uint32_t reg = 0xFFFFFFFFu;
    for (std::uint8_t b : data)
        reg = (reg >> 8) ^ table[(reg ^ b) & 0xFFu];
    return reg ^ 0xFFFFFFFFu;
}
