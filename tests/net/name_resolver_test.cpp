// The one resolver of host names, with lookups of the tests' own: a table of
// names, and a name server on 127.0.0.x that never answers.
#include "net/monotonic_clock.h"
#include "net/name_resolver.h"
#include "testing/stuck_name_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t deadlineIn(std::chrono::milliseconds delay)
{
    return monotonicNanos() + nanosOf(delay);
}

// The addresses, comma-separated, or "none".
std::string textOf(const IpAddresses& addresses)
{
    std::string text;
    for (const IpAddress& address : addresses) {
        text += (text.empty() ? "" : ",") + addressText(address);
    }
    return text.empty() ? "none" : text;
}

std::string textOf(const std::optional<IpAddresses>& addresses)
{
    return addresses ? textOf(*addresses) : "a name";
}

IpAddresses addressesOf(const std::string& text)
{
    IpAddresses addresses;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        addresses.push_back(*parseIpAddress(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return addresses;
}

// Names of the tests' own, answered at once, and every lookup counted.
NameResolver::Options tableOptions(std::atomic<int>& lookups)
{
    const std::map<std::string, std::string> table = {
        { "target.test", "127.0.0.9" },
        { "other.test", "127.0.0.10" },
        { "both.test", "::1,127.0.0.9" },
    };
    return NameResolver::Options { .lookUp = [table, &lookups](const std::string& host) -> IpAddresses {
        ++lookups;
        const auto found = table.find(host);
        return found == table.end() ? IpAddresses {} : addressesOf(found->second);
    } };
}

TEST(NameResolver, numericAddressesAndLocalhostAreAnsweredWithoutALookup)
{
    struct Case {
        const char* host;
        const char* addresses; // "a name": to be looked up
    };
    const Case cases[] = {
        { "127.0.0.1", "127.0.0.1" },
        { "10.1.2.3", "10.1.2.3" },
        { "0.0.0.0", "0.0.0.0" },
        { "::1", "::1" },
        { "[::1]", "::1" },
        { "::", "::" },
        { "[::]", "::" },
        { "2001:DB8:0:0:0:0:0:1", "2001:db8::1" },
        { "::ffff:127.0.0.2", "127.0.0.2" },
        { "fe80::1%lo", "fe80::1%lo" },
        { "[fe80::1%lo]", "fe80::1%lo" },
        { "localhost", "::1,127.0.0.1" },
        { "LocalHost", "::1,127.0.0.1" },
        { "localhost.", "::1,127.0.0.1" },
        // Texts that can be no name stand for nothing, and ask nobody.
        { "", "none" },
        { "fe80::1%nosuchinterface", "none" },
        { "::1%lo%lo", "none" },
        { "[::1", "none" },
        { "::1]", "none" },
        { "1:2:3:4:5:6:7:8:9", "none" },
        { "localhost..", "a name" },
        { "localhostx", "a name" },
        { "my.localhost", "a name" },
        { "127.0.0.1.5", "a name" },
        { "target.test", "a name" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(addressesWithoutLookup(c.host)), c.addresses) << c.host;
    }
    std::atomic<int> lookups = 0;
    NameResolver resolver(tableOptions(lookups));
    EXPECT_EQ(textOf(resolver.resolve("localhost", deadlineIn(1s))), "::1,127.0.0.1");
    EXPECT_EQ(textOf(resolver.resolve("10.1.2.3", deadlineIn(1s))), "10.1.2.3");
    EXPECT_EQ(textOf(resolver.resolve("[::1]", deadlineIn(1s))), "::1");
    EXPECT_EQ(textOf(resolver.resolve("", deadlineIn(1s))), "none");
    EXPECT_EQ(lookups, 0);
}

// RFC 8305: the system's order kept within each family, the families taking
// turns from the one it prefers, each address once.
TEST(NameResolver, familiesAreInterleavedFromThePreferredOne)
{
    struct Case {
        const char* given;
        const char* tried;
    };
    const Case cases[] = {
        { "::1,::2,::3,10.0.0.1,10.0.0.2", "::1,10.0.0.1,::2,10.0.0.2,::3" },
        { "10.0.0.1,10.0.0.2,::1", "10.0.0.1,::1,10.0.0.2" },
        { "10.0.0.1,10.0.0.1,::1,::1", "10.0.0.1,::1" },
        { "::1", "::1" },
        { "", "" },
    };
    for (const Case& c : cases) {
        const std::string tried = textOf(interleaveFamilies(addressesOf(c.given)));
        EXPECT_EQ(tried == "none" ? "" : tried, c.tried) << c.given;
    }
}

TEST(NameResolver, namesAreAnsweredByItsLookup)
{
    std::atomic<int> lookups = 0;
    NameResolver resolver(tableOptions(lookups));
    EXPECT_EQ(textOf(resolver.resolve("target.test", deadlineIn(5s))), "127.0.0.9");
    EXPECT_EQ(textOf(resolver.resolve("both.test", deadlineIn(5s))), "::1,127.0.0.9");
    EXPECT_EQ(textOf(resolver.resolve("nowhere.test", deadlineIn(5s))), "none");
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(resolver.queued(), 0u);
    EXPECT_EQ(resolver.running(), 0u);
}

// Lookups from many threads at once, some cancelled: every one that is not
// gets its own answer, once.
TEST(NameResolver, servesManyThreadsAtOnce)
{
    std::atomic<int> lookups = 0;
    NameResolver resolver(tableOptions(lookups));
    std::atomic<int> wrong = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const bool other = (i + t) % 2 == 0;
                const auto address = resolver.resolve(other ? "other.test" : "target.test", deadlineIn(10s));
                if (textOf(address) != (other ? "127.0.0.10" : "127.0.0.9")) {
                    ++wrong;
                }
                const std::uint64_t id = resolver.start("target.test", deadlineIn(10s), [](auto, const auto&) {});
                resolver.cancel(id);
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(resolver.queued(), 0u);
    EXPECT_EQ(resolver.running(), 0u);
}

// With every thread stuck on the silent name server, a name waits its turn
// only until its deadline, and leaves the queue then; a dotted address and
// localhost do not wait at all.
TEST(NameResolver, aStuckNameServerHoldsANameNoLongerThanItsDeadline)
{
    StuckNameServer server;
    NameResolver resolver(server.resolverOptions(2));
    for (int i = 0; i < 2; ++i) {
        resolver.start("held" + std::to_string(i) + ".test", deadlineIn(60s), [](auto, const auto&) {});
    }
    int queries = 0;
    const auto askedBy = Clock::now() + 5s;
    while ((queries += server.takeQueries()) < 2 && Clock::now() < askedBy) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(queries, 2) << "the lookups never reached the name server";
    EXPECT_EQ(resolver.running(), 2u);

    constexpr auto kDeadline = 300ms;
    const auto start = Clock::now();
    EXPECT_EQ(textOf(resolver.resolve("late.test", deadlineIn(kDeadline))), "none");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kDeadline - 5ms);
    EXPECT_LT(took, kDeadline + 700ms);
    EXPECT_EQ(resolver.queued(), 0u);

    const auto quick = Clock::now();
    EXPECT_EQ(textOf(resolver.resolve("localhost", deadlineIn(10s))), "::1,127.0.0.1");
    EXPECT_EQ(textOf(resolver.resolve("127.0.0.1", deadlineIn(10s))), "127.0.0.1");
    EXPECT_LT(Clock::now() - quick, 1s);
    EXPECT_EQ(server.takeQueries(), 0) << "the waiting name was asked for after all";
}

// A lookup that is cancelled while it waits for a thread, or whose caller's
// deadline has passed, is gone from the queue; a running one that is
// cancelled finishes unheard.
TEST(NameResolver, cancelledAndLateLookupsLeaveTheQueue)
{
    StuckNameServer server;
    NameResolver resolver(server.resolverOptions(1));
    std::atomic<int> answers = 0;
    const auto count = [&](auto, const auto&) { ++answers; };
    const std::uint64_t running = resolver.start("running.test", deadlineIn(60s), count);
    std::vector<std::uint64_t> waiting;
    for (int i = 0; i < 10; ++i) {
        waiting.push_back(resolver.start("waiting" + std::to_string(i) + ".test", deadlineIn(60s), count));
    }
    const auto startedBy = Clock::now() + 5s;
    while (resolver.running() == 0 && Clock::now() < startedBy) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(resolver.running(), 1u);
    EXPECT_EQ(resolver.queued(), 10u);

    for (int i = 0; i < 5; ++i) {
        resolver.cancel(waiting[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(resolver.queued(), 5u);
    resolver.cancel(running);
    EXPECT_EQ(resolver.running(), 0u);

    // Late ones are dropped, answered as failures, when the next comes.
    const std::uint64_t late = resolver.start("late.test", deadlineIn(20ms), count);
    std::this_thread::sleep_for(30ms);
    resolver.start("next.test", deadlineIn(60s), count);
    EXPECT_EQ(resolver.queued(), 6u);
    EXPECT_EQ(answers, 1);
    resolver.cancel(late);
    EXPECT_EQ(answers, 1);
}

} // namespace
