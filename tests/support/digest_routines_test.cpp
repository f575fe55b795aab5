/*
 * Checks DigestRoutines against published digests, and checks its CRC-32 text, its choice of a
 * digest by number and its RC4 cipher with hex output. The digest tests turn a message into bytes
 * with bytesOf and compare the text that comes back; the known-answer tables hold lower-case
 * digits, so upper() converts them for calls that leave the case flag out. The tests share a
 * fixture whose TearDown clears armed provider refusals and then checks that no provider object is
 * still alive.
 */
#include "support/digest_routines.h"

#include "support/crypto_provider.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Copies by length and not up to a terminator, so zero bytes inside a std::string reach the
// digest. The CRC cases with embedded zeros depend on this.
Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

std::string upper(std::string text)
{
    // std::toupper is undefined for negative values other than EOF, so each character goes through
    // unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class DigestRoutinesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Disarms refusals even when a test stopped early at a failed assertion, so that none can
        // hit a call in the next test.
        crypto::seam::clearRefusals();
        EXPECT_EQ(crypto::seam::liveObjectCount(), 0u) << "a context or hash object was not given back";
    }

    DigestRoutines digests;
};

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kDigits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

struct KnownAnswer {
    std::string message;
    const char* digest;
};

TEST_F(DigestRoutinesTest, md2MatchesRfc1319)
{
    const KnownAnswer cases[] = {
        { "", "8350e5a3e24c153df2275c9f80692773" },
        { "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1" },
        { "abc", "da853b0d3f88d99b30283a69e6ded6bb" },
        { "message digest", "ab4f496bfb2a530b219ff33031fe06b0" },
        { kAlphabet, "4e8ddff3650292ab5a4108c3aa47940b" },
        { kAlphanumeric, "da33def2a42df13975352846c30338cd" },
        { kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8" },
    };
    // With both flags left out the routine gives all 32 digits in upper case, hence upper() on the
    // expected side.
    for (const KnownAnswer& c : cases)
        EXPECT_EQ(digests.md2Text(bytesOf(c.message)), upper(c.digest)) << c.message;
}

TEST_F(DigestRoutinesTest, md4MatchesRfc1320)
{
    const KnownAnswer cases[] = {
        { "", "31d6cfe0d16ae931b73c59d7e0c089c0" },
        { "a", "bde52cb31de33e46245e05fbdbd6fb24" },
        { "abc", "a448017aaf21d8525fc10ae87aa6729d" },
        { "message digest", "d9130a8164549fe818874806e1c7014b" },
        { kAlphabet, "d79e1c308aa5bbcdeea8ed63df412da9" },
        { kAlphanumeric, "043f8582f241db351ce627e153e7f0e4" },
        { kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536" },
    };
    for (const KnownAnswer& c : cases)
        EXPECT_EQ(digests.md4Text(bytesOf(c.message)), upper(c.digest)) << c.message;
}

TEST_F(DigestRoutinesTest, md5MatchesRfc1321)
{
    const KnownAnswer cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { kAlphabet, "c3fcd3d76192e4007dfb496cca67e13b" },
        { kAlphanumeric, "d174ab98d277d9f5a5611c2c9f419d9f" },
        { kDigits80, "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const KnownAnswer& c : cases)
        EXPECT_EQ(digests.md5Text(bytesOf(c.message)), upper(c.digest)) << c.message;
}

TEST_F(DigestRoutinesTest, sha1MatchesFips180)
{
    // The message of a million letters covers input far longer than one 64-byte SHA-1 block; the
    // others fit in one or two blocks.
    const KnownAnswer cases[] = {
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
    };
    for (const KnownAnswer& c : cases) {
        // A failure prints at most 20 characters of the message, because one of them is a million
        // characters long. For the empty message substr(0, 20) is still valid and gives an empty
        // text.
        EXPECT_EQ(digests.sha1Text(bytesOf(c.message)), upper(c.digest)) << c.message.substr(0, 20);
        // The second argument of sha1Text is the lower-case flag, while in md5Text, md4Text and
        // md2Text that place belongs to the middle-sixteen flag. The result must equal the table
        // entry without conversion.
        EXPECT_EQ(digests.sha1Text(bytesOf(c.message), true), c.digest);
    }
}

TEST_F(DigestRoutinesTest, md5FlagsCutAndLowerTheText)
{
    const Bytes abc = bytesOf("abc");
    const std::string full = "900150983CD24FB0D6963F7D28E17F72";
    struct Case {
        bool middleSixteen;
        bool lowerCase;
        std::string text;
    };
    // The short form drops eight digits at each end: 90015098 and 28E17F72 go, and
    // 3CD24FB0D6963F7D stays. The two flags are independent, so all four combinations are listed.
    const Case cases[] = {
        { false, false, full },
        { true, false, full.substr(8, 16) },
        { false, true, "900150983cd24fb0d6963f7d28e17f72" },
        { true, true, "3cd24fb0d6963f7d" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(digests.md5Text(abc, c.middleSixteen, c.lowerCase), c.text);
        // For MD4 and MD2 the lengths alone are compared, 32 or 16 digits, which shows that they
        // honour the cut; their digits are checked in the tests above.
        EXPECT_EQ(digests.md4Text(abc, c.middleSixteen, c.lowerCase).size(), c.text.size());
        EXPECT_EQ(digests.md2Text(abc, c.middleSixteen, c.lowerCase).size(), c.text.size());
    }
}

TEST_F(DigestRoutinesTest, crc32TextHasNoLeadingZeros)
{
    struct Case {
        // A std::string with an explicit length, since some inputs contain zero bytes that a plain
        // C string would end at.
        std::string data;
        bool lowerCase;
        const char* text;
    };
    // Empty input gives an empty text and not "0". A real CRC of zero, as for the four bytes 9D 0A
    // D9 6D, does give "0", so callers can tell the two apart. Shortening works like this:
    // 0x0C55C709 is written with seven digits as C55C709, and 0x000028E8 with four as 28E8.
    const Case cases[] = {
        { "123456789", false, "CBF43926" },
        { "123456789", true, "cbf43926" },
        { "", false, "" },
        { "", true, "" },
        { "a", false, "E8B7BE43" },
        // CRCs whose highest digits are zero are written shorter.
        { std::string("\x19\x00\x00\x00", 4), false, "C55C709" },
        { std::string("\x19\x0b\x00\x00", 4), false, "28E8" },
        { std::string("\x9d\x0a\xd9\x6d", 4), false, "0" },
        { "Z", true, "59bc5767" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(digests.crc32Text(bytesOf(c.data), c.lowerCase), c.text) << c.data;
}

TEST_F(DigestRoutinesTest, digestByKindChoosesTheOperation)
{
    const Bytes data = bytesOf("message digest");
    struct Case {
        std::int32_t kind;
        GbkText text;
    };
    // The expected texts come from the direct methods, so this table tests the choice and not the
    // digests. Kinds 1 to 4 each have their own routine; 0, 5 and the negative values tried here
    // fall back to MD5.
    const Case cases[] = {
        { 1, digests.sha1Text(data) },
        { 2, digests.md2Text(data) },
        { 3, digests.crc32Text(data) },
        { 4, digests.md4Text(data) },
        { 0, digests.md5Text(data) },
        { 5, digests.md5Text(data) },
        { -1, digests.md5Text(data) },
        { std::numeric_limits<std::int32_t>::min(), digests.md5Text(data) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(digests.digestByKind(data, c.kind), c.text) << c.kind;
    // The kinds differ on empty data: the CRC text is empty, while MD5 has a regular digest of an
    // empty message and gives 32 digits.
    EXPECT_EQ(digests.digestByKind({}, 3), "");
    EXPECT_EQ(digests.digestByKind({}, 0).size(), 32u);
}

TEST_F(DigestRoutinesTest, providerDigestRefusesShortBuffersAndUnknownAlgorithms)
{
    const Bytes abc = bytesOf("abc");
    struct Case {
        std::uint32_t algorithm;
        std::uint32_t length;
        // Expected length of the hex text, two digits for each digest byte; 0 means that the call
        // is refused with an empty text.
        size_t digits;
    };
    // The length acts as the room offered and not as the size wanted. For 0x8003, 15 bytes are too
    // few and are refused, while 16, 17 and 0xFFFFFFFF all give the same 16 bytes as 32 digits.
    // For 0x8004 the limit lies at 20 bytes. Algorithms outside the accepted ones are refused
    // however much room is offered.
    const Case cases[] = {
        { 0x8003, 16, 32 },
        { 0x8003, 15, 0 },
        { 0x8003, 0, 0 },
        { 0x8003, 17, 32 },
        { 0x8003, 0xFFFFFFFFu, 32 },
        { 0x8004, 20, 40 },
        { 0x8004, 19, 0 },
        { 0x8004, 1000, 40 },
        { 0x8001, 16, 32 },
        { 0x8002, 16, 32 },
        { 0x8005, 64, 0 },
        { 0, 64, 0 },
        { 0x800C, 64, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(digests.providerDigest(abc, c.algorithm, c.length).size(), c.digits)
            << std::hex << c.algorithm << " " << std::dec << c.length;
    // Extra room must not show up as padding or other bytes in the text.
    EXPECT_EQ(digests.providerDigest(abc, 0x8003, 1000), digests.providerDigest(abc, 0x8003, 16));
}

TEST_F(DigestRoutinesTest, everyProviderRefusalGivesTheEmptyTextAndReturnsWhatWasTaken)
{
    using crypto::seam::Step;
    struct Case {
        Step step;
        int times;
        bool empty;
    };
    // The steps stand in the order in which a digest goes through them, so each later refusal
    // leaves more to give back: when createHash is refused a context is already held, and when
    // hashData is refused there is a hash object as well. Acquiring a context is tried twice, so
    // it takes two refusals to make the digest fail.
    const Case cases[] = {
        { Step::acquireContext, 1, false }, // the second request succeeds
        { Step::acquireContext, 2, true },
        { Step::createHash, 1, true },
        { Step::hashData, 1, true },
        { Step::getHashParam, 1, true },
    };
    const Bytes abc = bytesOf("abc");
    for (const Case& c : cases) {
        crypto::seam::refuseNext(c.step, c.times);
        // Both flags are set so that the cut to the middle sixteen digits also meets the empty
        // text of a refused digest.
        const GbkText md5 = digests.md5Text(abc, true, true);
        EXPECT_EQ(md5.empty(), c.empty) << static_cast<int>(c.step) << " x" << c.times;
        crypto::seam::clearRefusals();
        // Counted inside the loop, so that a leaked object is reported next to the step that
        // caused it and not just at the end of the test.
        EXPECT_EQ(crypto::seam::liveObjectCount(), 0u);
    }
    // One refusal is used up by one call, so the next can be armed without clearing. These calls
    // show that sha1Text and digestByKind pass the refusal on as an empty text too.
    crypto::seam::refuseNext(Step::createHash, 1);
    EXPECT_EQ(digests.sha1Text(abc, true), "");
    crypto::seam::refuseNext(Step::hashData, 1);
    EXPECT_EQ(digests.digestByKind(abc, 2), "");
}

TEST_F(DigestRoutinesTest, copyAndReleaseCarryNoState)
{
    auto other = digests.copy();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->crc32Text(bytesOf("123456789")), "CBF43926");
    other->release();
    // digests is a member of the fixture and is still destroyed after this call, so release() must
    // not delete the object it is called on.
    digests.release();
}

TEST_F(DigestRoutinesTest, cipherEdgeCases)
{
    EXPECT_EQ(digests.rc4({ 0, 0, 0, 0 }, ""), (Bytes { 0x02, 0x05, 0x07, 0x0D }));
    // The key stream for an empty key begins 02 05 07, so 1, 2, 3 become 03 07 04, and the hex
    // text lists those bytes from last to first: 040703.
    EXPECT_EQ(digests.encipherToHex({ 1, 2, 3 }, ""), "040703");
    EXPECT_EQ(digests.encipherToHex({}, "key"), "");
    EXPECT_EQ(digests.decipherFromHex("", "key"), Bytes {});
    // Pairs are taken from the end of the text. With an odd number of digits the first one has no
    // partner and is dropped, so "A0102" reads like "0102" and "0" gives no bytes.
    EXPECT_EQ(digests.decipherFromHex("A0102", "tepzul"), digests.decipherFromHex("0102", "tepzul"));
    EXPECT_EQ(digests.decipherFromHex("040703", ""), (Bytes { 1, 2, 3 }));
    EXPECT_EQ(digests.decipherFromHex("0", "k"), Bytes {});
    // Lower-case digits read like upper-case ones.
    EXPECT_EQ(digests.decipherFromHex("0a0b", "k"), digests.decipherFromHex("0A0B", "k"));
    // Other characters count as the digit -2 and still give a byte each.
    EXPECT_EQ(digests.decipherFromHex("zz", "").size(), 1u);
    // The pair "zz" is worth -2 * 16 - 2 = -34, which becomes 0xDE when cut to a byte. An empty
    // key keeps the cipher step the same on both sides.
    EXPECT_EQ(digests.decipherFromHex("zz", ""), digests.rc4({ static_cast<std::uint8_t>(-34) }, ""));
    // The reversed order: the first pair of the text is the last byte.
    const Bytes data { 0x10, 0x20, 0x30 };
    const GbkText hex = digests.encipherToHex(data, "k");
    const Bytes cipher = digests.rc4(data, "k");
    // Room for two digits and the terminating zero.
    char last[3];
    std::snprintf(last, sizeof last, "%02X", cipher.back());
    EXPECT_EQ(hex.substr(0, 2), last);
}

TEST_F(DigestRoutinesTest, encipherThenDecipherGivesTheBytesBack)
{
    // The samples hold zero bytes at the start, in the middle and throughout, since none of them
    // may end the data early. The 300 zeros also carry the cipher past its 256-entry table.
    const Bytes samples[]
        = { {}, { 0 }, { 0, 0, 0 }, { 1, 0, 2, 0, 255 }, Bytes(300, 0), bytesOf("plain banner text") };
    for (const GbkText& key : { GbkText(""), GbkText("tepzul"), GbkText("k"), GbkText(300, 'x'), gbk("密钥") }) {
        for (const Bytes& data : samples) {
            const GbkText hex = digests.encipherToHex(data, key);
            EXPECT_EQ(hex.size(), 2 * data.size());
            // On an empty text the search finds nothing either, so this check holds for the empty
            // sample as well.
            EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), GbkText::npos);
            EXPECT_EQ(digests.decipherFromHex(hex, key), data) << "key " << key << " bytes " << data.size();
        }
    }
}

} // namespace
