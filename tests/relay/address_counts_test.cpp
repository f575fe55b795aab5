// The same-IP counts shared by every loop: the check and the count are one
// step, exact under threads taking and giving at once.
#include "relay/address_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// 10.0.0.1, 10.0.0.12, 10.0.0.9 and 127.0.0.1 in host order.
constexpr IpAddress kTen1 = IpAddress::fromIpv4(0x0A000001);
constexpr IpAddress kTen12 = IpAddress::fromIpv4(0x0A00000C);
constexpr IpAddress kTen9 = IpAddress::fromIpv4(0x0A000009);
constexpr IpAddress kLoopback = IpAddress::fromIpv4(0x7F000001);

TEST(AddressCountsTest, aLimitAdmitsUpToItsValueAndNoLimitAdmitsAny)
{
    struct Case {
        double limit;
        int admitted; // of 10 tried
    };
    const Case cases[] = { { 2, 2 }, { 2.5, 3 }, { 1, 1 }, { 0, 10 }, { -2, 10 }, { 1e-8, 10 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        AddressCounts counts;
        int admitted = 0;
        for (int n = 0; n < 10; ++n)
            admitted += counts.tryTake(kTen1, c.limit) ? 1 : 0;
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(counts.count(kTen1), c.admitted);
    }
}

TEST(AddressCountsTest, anAddressCountsExactlyAndGivingBackMakesRoom)
{
    AddressCounts counts;
    ASSERT_TRUE(counts.tryTake(kTen12, 1));
    // Another address, though its text begins with the same characters.
    EXPECT_TRUE(counts.tryTake(kTen1, 1));
    EXPECT_FALSE(counts.tryTake(kTen1, 1));
    counts.give(kTen1);
    EXPECT_EQ(counts.count(kTen1), 0);
    EXPECT_TRUE(counts.tryTake(kTen1, 1));
    // Connections admitted without a limit count toward a later one.
    EXPECT_TRUE(counts.tryTake(kTen9, 0));
    EXPECT_FALSE(counts.tryTake(kTen9, 1));
}

// All 128 bits of an IPv6 address tell clients apart, those of the upper
// half too; an IPv4 client arriving as ::ffff:a.b.c.d is that IPv4 client.
TEST(AddressCountsTest, anIpv6AddressCountsByAllItsBitsAndAMappedOneAsItsIpv4Address)
{
    AddressCounts counts;
    const IpAddress first = *parseIpAddress("2001:db8::1");
    ASSERT_TRUE(counts.tryTake(first, 1));
    EXPECT_FALSE(counts.tryTake(*parseIpAddress("[2001:DB8:0::1]"), 1));
    for (const char* other : { "2001:db8::2", "2001:db9::1", "2001:db8:0:1::1", "::1", "10.0.0.1" }) {
        EXPECT_TRUE(counts.tryTake(*parseIpAddress(other), 1)) << other;
    }
    EXPECT_FALSE(counts.tryTake(*parseIpAddress("::ffff:10.0.0.1"), 1));
    EXPECT_EQ(counts.count(kTen1), 1);
}

TEST(AddressCountsTest, threadsTakingAtOnceNeverPassTheLimit)
{
    constexpr int kLimit = 5;
    AddressCounts counts;
    std::atomic<int> holding { 0 };
    std::atomic<int> most { 0 };
    std::atomic<int> refused { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                if (!counts.tryTake(kLoopback, kLimit)) {
                    ++refused;
                    continue;
                }
                const int now = ++holding;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) { }
                --holding;
                counts.give(kLoopback);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(most.load(), kLimit);
    EXPECT_EQ(counts.count(kLoopback), 0);
}

} // namespace
