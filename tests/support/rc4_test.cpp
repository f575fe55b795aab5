/*
 * Checks rc4Transform against published key streams, at its empty-key and empty-data edges, and
 * against Nettle on random input. RC4 combines data and key stream by exclusive or, so enciphering
 * zero bytes exposes the stream itself, and a second pass with the same key restores the data.
 */
#include "support/rc4.h"

#include <nettle/arcfour.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

Bytes fromHex(std::string_view hex)
{
    Bytes bytes;
    // Steps over two digits and one blank at a time. For "b2 39" the pairs start at 0 and 3; the
    // last pair needs no blank after it.
    for (size_t k = 0; k + 1 < hex.size(); k += 3)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16)));
    return bytes;
}

std::string keyFromHex(std::string_view hex)
{
    const Bytes bytes = fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// Key stream = RC4 of zero bytes; the vectors give 16 bytes at an offset.
TEST(Rc4, matchesTheRfc6229KeyStreams)
{
    struct Case {
        const char* key;
        size_t offset;
        const char* stream;
    };
    const Case cases[] = {
        { "01 02 03 04 05", 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8" },
        { "01 02 03 04 05", 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19" },
        { "01 02 03 04 05", 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae" },
        { "01 02 03 04 05", 256, "1c fc f6 2b 03 ed db 64 1d 77 df cf 7f 8d 8c 93" },
        { "01 02 03 04 05 06 07 08", 0, "97 ab 8a 1b f0 af b9 61 32 f2 f6 72 58 da 15 a8" },
        { "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97" },
        { "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", 16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c" },
        { "83 32 22 77 2a", 0, "80 ad 97 bd c9 73 df 8a 2e 87 9e 92 a4 97 ef da" },
    };
    for (const Case& c : cases) {
        // The stream can't be entered midway, so the bytes before the offset are produced and then
        // dropped: offset 240 takes 256 zero bytes, of which the last 16 are compared.
        const Bytes stream = rc4Transform(Bytes(c.offset + 16, 0), keyFromHex(c.key));
        EXPECT_EQ(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(c.offset), stream.end()), fromHex(c.stream))
            << c.key << " @" << c.offset;
    }
}

TEST(Rc4, emptyKeyKeepsTheIdentityPermutation)
{
    // With the table left at S[k] = k, the first step has i = 1, j = 1 and gives S[2] = 2. The
    // second has j = 3, swaps entries 2 and 3 and gives S[5] = 5; the next two give S[7] = 7 and
    // S[13] = 13.
    EXPECT_EQ(rc4Transform(Bytes { 0, 0, 0, 0 }, ""), (Bytes { 0x02, 0x05, 0x07, 0x0D }));
}

TEST(Rc4, emptyDataGivesEmptyBytes)
{
    EXPECT_EQ(rc4Transform({}, "key"), Bytes {});
    EXPECT_EQ(rc4Transform({}, ""), Bytes {});
}

TEST(Rc4, agreesWithNettleAndUndoesItself)
{
    // The fixed seed makes each run use the same keys and data, so a failure can be repeated.
    std::mt19937 random(6229);
    for (int round = 0; round < 200; ++round) {
        // Nettle takes keys of 1..256 bytes; ours takes any length.
        std::string key(1 + random() % ARCFOUR_MAX_KEY_SIZE, '\0');
        for (char& c : key)
            c = static_cast<char>(random());
        Bytes data(random() % 1000);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());

        arcfour_ctx ctx;
        arcfour_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
        Bytes expected(data.size());
        arcfour_crypt(&ctx, data.size(), expected.data(), data.data());

        const Bytes enciphered = rc4Transform(data, key);
        EXPECT_EQ(enciphered, expected) << "key length " << key.size();
        // Works because each call sets up its state from the key again; state carried over from
        // the first call would give a different stream.
        EXPECT_EQ(rc4Transform(enciphered, key), data);
    }
}

} // namespace
