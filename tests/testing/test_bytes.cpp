/*
 * Makes repeatable test data and checks it on arrival. patternBytes and matchesPattern share
 * patternByte, so a buffer can be checked from its seed alone, without keeping the original.
 */
#include "testing/test_bytes.h"

#include <random>

namespace {

std::uint8_t patternByte(std::size_t position, std::uint32_t seed)
{
    // The product is taken before the XOR with the seed, and positions 2^32 apart get the same
    // byte.
    std::uint32_t x = static_cast<std::uint32_t>(position) * 2654435761u ^ seed;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<std::uint8_t>(x);
}

} // namespace

std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = patternByte(i, seed);
    }
    return bytes;
}

// A shortened buffer still matches, as does an empty one, so the length needs its own check.
bool matchesPattern(const std::vector<std::uint8_t>& bytes, std::uint32_t seed)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != patternByte(i, seed)) {
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t digest = 14695981039346656037ULL;
    for (const std::uint8_t byte : bytes) {
        // An empty vector returns the starting value.
        digest = (digest ^ byte) * 1099511628211ULL;
    }
    return digest;
}
