// Checks of the helpers the socket tests share.
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

// Checks that matchesPattern accepts an untouched pattern and rejects it once two neighbouring
// bytes trade places.
TEST(SocketTestPeer, patternShowsASwappedPair)
{
    std::vector<std::uint8_t> bytes = patternBytes(100000, 7);
    EXPECT_TRUE(matchesPattern(bytes, 7));
    std::size_t i = 1;
    // Swapping equal neighbours would change nothing, so skip to a differing pair.
    while (bytes[i] == bytes[i + 1]) {
        ++i;
    }
    std::swap(bytes[i], bytes[i + 1]);
    EXPECT_FALSE(matchesPattern(bytes, 7));
}
