/*
 * Holds the whole cipher state in locals, so each call starts the key stream from its beginning;
 * data split over two calls does not give the same output as one call.
 */
#include "support/rc4.h"

#include <array>
#include <numeric>
#include <utility>

Bytes rc4Transform(const Bytes& data, std::string_view key)
{
    if (data.empty())
        return {};
    std::array<std::uint8_t, 256> s;
    std::iota(s.begin(), s.end(), std::uint8_t { 0 });
    if (!key.empty()) {
        std::uint8_t j = 0;
        for (size_t i = 0; i < 256; ++i) {
            // The cast wraps the sum modulo 256, the table's size. A short key repeats, and key
            // bytes after the 256th have no effect.
            j = static_cast<std::uint8_t>(j + s[i] + static_cast<std::uint8_t>(key[i % key.size()]));
            std::swap(s[i], s[j]);
        }
    }
    Bytes out(data.size());
    std::uint8_t i = 0;
    std::uint8_t j = 0;
    for (size_t k = 0; k < data.size(); ++k) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        out[k] = static_cast<std::uint8_t>(data[k] ^ s[static_cast<std::uint8_t>(s[i] + s[j])]);
    }
    return out;
}
