#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A hashing service with the shape of the classic platform crypto provider:
// acquire a context, create a hash object for an algorithm identifier, feed
// it data, read the value into a caller's buffer, destroy the hash, release
// the context. It answers the way that provider does (unknown algorithm,
// short buffer, stale handle: refused), so code written against that service
// keeps its error paths. The digests themselves come from Nettle.
namespace crypto {

using ProviderHandle = std::uintptr_t;
using HashHandle = std::uintptr_t;

inline constexpr std::uint32_t kProvRsaFull = 1;
inline constexpr std::uint32_t kCryptVerifyContext = 0xF0000000u;

inline constexpr std::uint32_t kCalgMd2 = 0x8001;
inline constexpr std::uint32_t kCalgMd4 = 0x8002;
inline constexpr std::uint32_t kCalgMd5 = 0x8003;
inline constexpr std::uint32_t kCalgSha1 = 0x8004;

// Hash parameters: the algorithm identifier, the value, its size in bytes.
inline constexpr std::uint32_t kHpAlgId = 1;
inline constexpr std::uint32_t kHpHashVal = 2;
inline constexpr std::uint32_t kHpHashSize = 4;

// The longest value any of the algorithms above gives (SHA-1).
inline constexpr std::uint32_t kLargestDigestSize = 20;

// Only the default provider of type kProvRsaFull exists and it keeps no key
// containers, so both names must be empty; flags 0 or kCryptVerifyContext.
bool acquireContext(ProviderHandle& provider, std::string_view container, std::string_view providerName,
    std::uint32_t providerType, std::uint32_t flags);

// Keyed hashes are not offered: `key` must be 0, like `flags`.
bool createHash(
    ProviderHandle provider, std::uint32_t algorithm, std::uintptr_t key, std::uint32_t flags, HashHandle& hash);

// Refused once the value has been read: the hash is finished then.
bool hashData(HashHandle hash, const std::uint8_t* data, std::size_t length, std::uint32_t flags);

// `length` holds the buffer's size and receives the bytes written (or, when
// refused because the buffer is short or absent, the bytes needed). A null
// buffer only asks for the size and succeeds.
bool getHashParam(
    HashHandle hash, std::uint32_t parameter, std::uint8_t* buffer, std::uint32_t& length, std::uint32_t flags);

bool destroyHash(HashHandle hash);
bool releaseContext(ProviderHandle provider, std::uint32_t flags);

// Seams for tests: refusals the real service gives only under conditions a
// test cannot arrange (no provider, out of memory), and a count of the
// contexts and hash objects not yet given back.
namespace seam {

enum class Step { acquireContext, createHash, hashData, getHashParam };

// The next `times` calls of `step` on the calling thread are refused.
void refuseNext(Step step, int times = 1);
void clearRefusals();
std::size_t liveObjectCount();

} // namespace seam

} // namespace crypto
