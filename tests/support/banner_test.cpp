/*
 * These tests tie the stored banner hex to its plain text in both directions: enciphering the
 * zero-padded text must give the constant, and deciphering the constant must give the text back.
 * The last test shows separately that the conversion to text stops at a zero byte, which is what
 * removes the padding.
 */
#include "support/banner.h"

#include "support/digest_routines.h"
#include "tools/banner_source.h"

#include <gtest/gtest.h>

namespace {

TEST(Banner, storedTextIsTheEncipheredPlainBanner)
{
    Bytes plain = bytesFromText(gbk(kBannerPlainUtf8));
    ASSERT_LE(plain.size(), kBannerBytes);
    // The size check above must come first, since resize would silently cut a longer banner
    // instead of padding it.
    plain.resize(kBannerBytes, 0);
    const DigestRoutines digests;
    EXPECT_EQ(digests.encipherToHex(plain, GbkText(kBannerKey)), kBannerCipherText);
}

TEST(Banner, deciphersToThePlainBannerUpToTheFirstZeroByte)
{
    ASSERT_EQ(kBannerCipherText.size(), 128u);
    EXPECT_EQ(std::string_view(kBannerCipherText).find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
    EXPECT_EQ(kBannerKey, "tepzul");

    const DigestRoutines digests;
    const Bytes bytes = digests.decipherFromHex(GbkText(kBannerCipherText), GbkText(kBannerKey));
    ASSERT_EQ(bytes.size(), kBannerBytes);
    const GbkText banner = textFromBytes(bytes);
    EXPECT_EQ(banner, gbk(kBannerPlainUtf8));
    EXPECT_EQ(utf8FromGbk(banner), kBannerPlainUtf8);
}

TEST(Banner, aZeroByteEndsTheShownText)
{
    const DigestRoutines digests;
    const Bytes withZero { 'a', 'b', 0, 'c', 'd' };
    EXPECT_EQ(textFromBytes(digests.decipherFromHex(digests.encipherToHex(withZero, "k"), "k")), "ab");
}

} // namespace
