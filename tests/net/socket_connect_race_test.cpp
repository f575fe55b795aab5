// A client's connect to a target of several addresses, on ::1 and
// 127.0.0.1: the preferred address first, the families taking turns, one
// outcome for the whole race, within one connect timeout.
#include "net/client_component.h"
#include "net/event_loop.h"
#include "net/name_resolver.h"
#include "net/socket_tuning.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

class ConnectRaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveIpv6Loopback())
            GTEST_SKIP() << kNoIpv6Loopback;
    }

    // "v4first.test" answers 127.0.0.1 before ::1; nothing else resolves.
    NameResolver m_resolver { NameResolver::Options { .lookUp = [](const std::string& host) -> IpAddresses {
        if (host == "v4first.test")
            return { kIpv4Loopback, kIpv6Loopback };
        return {};
    } } };
    EventLoop m_loop { kSplicePipeLimit, m_resolver };

    struct Outcome {
        int finished = 0;
        bool connected = false;
        PeerKey reached;
        ConnectFailure failure;
    };

    // One connect of a fresh client, run until it has ended.
    Outcome connect(const GbkText& address, std::uint16_t port, const std::optional<IpAddress>& preferred = {},
        std::chrono::milliseconds timeout = 3s)
    {
        Outcome outcome;
        ClientComponent client { m_loop, ClientHandlers { .connectFinished = [&](ClientComponent& source) {
                                    ++outcome.finished;
                                    outcome.connected = source.connected();
                                    outcome.reached = source.connectedPeer();
                                    outcome.failure = source.connectFailure();
                                } } };
        client.setConnectTimeout(timeout);
        client.connect(address, port, preferred);
        m_loop.runUntil([&] { return outcome.finished > 0; }, kWait);
        // Nothing more comes of it.
        m_loop.runUntil([] { return false; }, 2 * kNextAttemptDelay);
        return outcome;
    }
};

// Both loopbacks answer: the system's order decides, unless the preferred
// address is one of the target's.
TEST_F(ConnectRaceTest, thePreferredAddressGoesFirstAndOtherwiseTheSystemsOrder)
{
    const std::uint16_t port = unusedLoopbackPort();
    LoopbackListener ipv6("::1", port);
    LoopbackListener ipv4("127.0.0.1", port);
    ASSERT_TRUE(ipv6.ok() && ipv4.ok());
    struct Case {
        const char* address;
        std::optional<IpAddress> preferred;
        const char* reached;
    };
    const Case cases[] = {
        { "localhost", std::nullopt, "::1" },
        { "localhost", kIpv4Loopback, "127.0.0.1" },
        { "v4first.test", std::nullopt, "127.0.0.1" },
        { "v4first.test", kIpv6Loopback, "::1" },
        // Not one of the target's: the system's order.
        { "localhost", ipAddressOf("127.0.0.2"), "::1" },
        // A numeric address is the one address, whatever is preferred.
        { "127.0.0.1", kIpv6Loopback, "127.0.0.1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + std::string(c.preferred ? " preferring " + addressText(*c.preferred) : ""));
        const Outcome outcome = connect(c.address, port, c.preferred);
        EXPECT_EQ(outcome.finished, 1);
        EXPECT_TRUE(outcome.connected);
        EXPECT_EQ(outcome.reached, peerAt(c.reached, port));
        // Only the winner was made: nothing waits at the other address.
        LoopbackListener& winner = outcome.reached.address.isIpv4() ? ipv4 : ipv6;
        LoopbackListener& other = outcome.reached.address.isIpv4() ? ipv6 : ipv4;
        EXPECT_GE(winner.acceptOne(), 0);
        EXPECT_LT(other.acceptOne(), 0);
    }
}

// Every address hangs: one failure, at the connect timeout, naming the
// address tried last; every address refuses: one failure at once.
TEST_F(ConnectRaceTest, aRaceThatNobodyWinsEndsOnceWithTheLastFailure)
{
    const std::uint16_t hanging = unusedLoopbackPort();
    DeadTarget deadIpv6(hanging, "::1");
    DeadTarget deadIpv4(hanging, "127.0.0.1");
    ASSERT_EQ(deadIpv6.port(), hanging);
    ASSERT_EQ(deadIpv4.port(), hanging);
    Outcome outcome = connect("localhost", hanging, std::nullopt, 600ms);
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.failure.problem, ConnectProblem::timedOut);
    EXPECT_EQ(outcome.failure.tried, peerAt("127.0.0.1", hanging));

    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    outcome = connect("v4first.test", refusing);
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.failure.problem, ConnectProblem::refused);
    EXPECT_EQ(outcome.failure.tried, peerAt("::1", refusing));

    outcome = connect("nowhere.test", refusing);
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.failure.problem, ConnectProblem::unresolved);
    EXPECT_TRUE(outcome.failure.tried.empty());
}

// A race given up (disconnect, or the client going) says nothing and leaves
// no socket behind.
TEST_F(ConnectRaceTest, aRaceGivenUpRaisesNothing)
{
    const std::uint16_t port = unusedLoopbackPort();
    DeadTarget dead(port, "::1");
    LoopbackListener ipv4("127.0.0.1", port);
    ASSERT_TRUE(ipv4.ok());
    int finished = 0;
    auto client = std::make_unique<ClientComponent>(
        m_loop, ClientHandlers { .connectFinished = [&](ClientComponent&) { ++finished; } });
    client->connect("localhost", port);
    EXPECT_TRUE(client->connecting());
    client->disconnect();
    EXPECT_FALSE(client->connecting());
    client->connect("localhost", port);
    m_loop.runUntil([] { return false; }, kNextAttemptDelay / 5);
    client.reset();
    m_loop.runUntil([] { return false; }, 2 * kNextAttemptDelay);
    EXPECT_EQ(finished, 0);
    // The second race never reached 127.0.0.1's turn.
    EXPECT_LT(ipv4.acceptOne(), 0);
}

} // namespace
