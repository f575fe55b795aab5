/*
 * These tests drive the handle-based hashing interface through its whole life: acquire a context,
 * create a hash, feed it, read its parameters, destroy it and release the context. Calls report
 * failure through their result, and many rows check exactly that. The seam functions add two
 * things for testing: a count of live objects, used to find leaked handles, and a way to make the
 * next calls fail.
 */
#include "support/crypto_provider.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace crypto;

class CryptoProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(acquireContext(m_provider, "", "", kProvRsaFull, kCryptVerifyContext));
        // Counted after the context is acquired, so the fixture's own context is part of the
        // baseline. Tests that compare with it must have closed what they opened.
        m_liveAtStart = seam::liveObjectCount();
    }
    void TearDown() override
    {
        // Refusals are kept outside the fixture, so any left over are dropped before the release
        // and cannot reach the next test.
        seam::clearRefusals();
        EXPECT_TRUE(releaseContext(m_provider, 0));
    }

    ProviderHandle m_provider = 0;
    std::size_t m_liveAtStart = 0;
};

TEST_F(CryptoProviderTest, acceptsOnlyTheDefaultProvider)
{
    struct Case {
        const char* container;
        const char* name;
        std::uint32_t type;
        std::uint32_t flags;
        bool ok;
    };
    // Container and provider name must both be empty. Flags may be 0 or kCryptVerifyContext, and
    // the row with 8 shows that another flag is refused.
    const Case cases[] = {
        { "", "", kProvRsaFull, kCryptVerifyContext, true },
        { "", "", kProvRsaFull, 0, true },
        { "keys", "", kProvRsaFull, 0, false },
        { "", "Other Provider", kProvRsaFull, 0, false },
        { "", "", 24, 0, false },
        { "", "", kProvRsaFull, 8, false },
    };
    for (const Case& c : cases) {
        ProviderHandle provider = 0;
        EXPECT_EQ(acquireContext(provider, c.container, c.name, c.type, c.flags), c.ok);
        if (c.ok) {
            EXPECT_NE(provider, 0u);
            EXPECT_TRUE(releaseContext(provider, 0));
        }
    }
    EXPECT_EQ(seam::liveObjectCount(), m_liveAtStart);
}

TEST_F(CryptoProviderTest, readsTheValueIntoALargeEnoughBuffer)
{
    struct Case {
        std::uint32_t algorithm;
        std::uint32_t size;
    };
    for (const Case& c :
        { Case { kCalgMd2, 16 }, Case { kCalgMd4, 16 }, Case { kCalgMd5, 16 }, Case { kCalgSha1, 20 } }) {
        HashHandle hash = 0;
        ASSERT_TRUE(createHash(m_provider, c.algorithm, 0, 0, hash));
        ASSERT_TRUE(hashData(hash, reinterpret_cast<const std::uint8_t*>("abc"), 3, 0));

        // With a null buffer the call succeeds and only reports the size needed.
        std::uint32_t length = 0;
        EXPECT_TRUE(getHashParam(hash, kHpHashVal, nullptr, length, 0));
        EXPECT_EQ(length, c.size);
        std::array<std::uint8_t, 64> buffer {};
        // One byte too few must fail, but length still comes back as the needed size, so a caller
        // can retry with a larger buffer.
        length = c.size - 1;
        EXPECT_FALSE(getHashParam(hash, kHpHashVal, buffer.data(), length, 0));
        EXPECT_EQ(length, c.size);
        // length goes in as the capacity, 64, and comes out as the number of bytes in the value,
        // so it must be set again before each read of this kind.
        length = static_cast<std::uint32_t>(buffer.size());
        EXPECT_TRUE(getHashParam(hash, kHpHashVal, buffer.data(), length, 0));
        EXPECT_EQ(length, c.size);

        std::uint32_t value = 0;
        length = sizeof value;
        EXPECT_TRUE(getHashParam(hash, kHpHashSize, reinterpret_cast<std::uint8_t*>(&value), length, 0));
        EXPECT_EQ(value, c.size);
        EXPECT_TRUE(getHashParam(hash, kHpAlgId, reinterpret_cast<std::uint8_t*>(&value), length, 0));
        EXPECT_EQ(value, c.algorithm);

        // Reading the value finishes the hash.
        EXPECT_FALSE(hashData(hash, reinterpret_cast<const std::uint8_t*>("d"), 1, 0));
        EXPECT_TRUE(destroyHash(hash));
    }
    EXPECT_EQ(seam::liveObjectCount(), m_liveAtStart);
}

TEST_F(CryptoProviderTest, refusesWhatItDoesNotKnow)
{
    HashHandle hash = 0;
    for (std::uint32_t algorithm : { 0u, 0x8000u, 0x8005u, 0x800Cu, 0xFFFFFFFFu })
        EXPECT_FALSE(createHash(m_provider, algorithm, 0, 0, hash)) << algorithm;
    EXPECT_FALSE(createHash(m_provider, kCalgMd5, 1, 0, hash));
    // The number after a live handle is not itself a handle and must be refused.
    EXPECT_FALSE(createHash(m_provider + 1, kCalgMd5, 0, 0, hash));
    EXPECT_FALSE(hashData(12345, nullptr, 0, 0));
    std::uint32_t length = 16;
    std::array<std::uint8_t, 16> buffer {};
    EXPECT_FALSE(getHashParam(12345, kHpHashVal, buffer.data(), length, 0));
    EXPECT_FALSE(destroyHash(12345));
    EXPECT_FALSE(releaseContext(12345, 0));

    ASSERT_TRUE(createHash(m_provider, kCalgMd5, 0, 0, hash));
    EXPECT_FALSE(getHashParam(hash, 3, buffer.data(), length, 0));
    // Null data is refused when a length is given but accepted with length 0, where nothing is
    // read.
    EXPECT_FALSE(hashData(hash, nullptr, 1, 0));
    EXPECT_TRUE(hashData(hash, nullptr, 0, 0));
    EXPECT_TRUE(destroyHash(hash));
    // The first destroy ended the handle, so a second one must fail and must not lower the live
    // count again.
    EXPECT_FALSE(destroyHash(hash));
    EXPECT_EQ(seam::liveObjectCount(), m_liveAtStart);
}

TEST_F(CryptoProviderTest, injectedRefusalsLastForTheAskedNumberOfCalls)
{
    // The count is used up by the two failing calls. The third one goes through and returns a real
    // context that has to be released.
    seam::refuseNext(seam::Step::acquireContext, 2);
    ProviderHandle provider = 0;
    EXPECT_FALSE(acquireContext(provider, "", "", kProvRsaFull, 0));
    EXPECT_FALSE(acquireContext(provider, "", "", kProvRsaFull, 0));
    ASSERT_TRUE(acquireContext(provider, "", "", kProvRsaFull, 0));
    EXPECT_TRUE(releaseContext(provider, 0));
}

} // namespace
