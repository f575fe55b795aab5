/*
 * The checksum is compared with known values first and then with zlib on random data of 0 to 2999
 * bytes, using a fixed seed so failures repeat.
 */
#include "support/crc32.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Crc32, checkValueOfTheStandardTestString)
{
    const std::string check = "123456789";
    EXPECT_EQ(crc32Of(Bytes(check.begin(), check.end())), 0xCBF43926u);
    EXPECT_EQ(crc32Of({}), 0u);
    // A single zero byte must not give 0, the value of empty input.
    EXPECT_EQ(crc32Of({ 0 }), 0xD202EF8Du);
}

TEST(Crc32, agreesWithZlibOnRandomData)
{
    std::mt19937 random(802);
    for (int round = 0; round < 300; ++round) {
        Bytes data(random() % 3000);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        const auto expected
            = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(crc32Of(data), expected) << "length " << data.size();
    }
}

} // namespace
