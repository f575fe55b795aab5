#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Bytes to send through what a test checks, and ways to compare what came out.

// Position-dependent bytes, so that lost, doubled or reordered bytes show.
std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed);
bool matchesPattern(const std::vector<std::uint8_t>& bytes, std::uint32_t seed);
// Pseudo-random bytes from a seed.
std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed);
// A 64-bit FNV-1a digest, to compare megabytes by: position-sensitive, so a
// lost, doubled or swapped byte shows.
std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes);

inline std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return { text.begin(), text.end() };
}
