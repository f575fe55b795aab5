// Each mapping keeps its last failed connect: why, to where, when. The
// window reads it while the loops relay; it changes no counter.
#include "relay_on_sockets.h"

#include <cerrno>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// Runs a working mapping and a failing one side by side, once per loop count, and compares what
// lastConnectFailure answers with the mapping's own counters. failOnce drives one client into a
// failed connect and returns when the counters have settled, so the kept record can be read right
// after it.
class ConnectionRelayFailureTest : public RelayOnSockets, public ::testing::WithParamInterface<std::size_t> {
protected:
    ConnectionRelayFailureTest()
        : RelayOnSockets(GetParam())
    {
    }

    // A client whose connect fails, closed unanswered.
    void failOnce(std::int32_t position)
    {
        // Taken before the client connects, so the wait is for one more failure than before: 0 to
        // 1 on the first call, 1 to 2 on the second.
        const std::int32_t failed = mapping(position).failedConnects;
        LoopbackPeer& client = connectClient(position);
        ASSERT_TRUE(waitFor([&] {
            return client.endOfStream && mapping(position).failedConnects == failed + 1
                && mapping(position).currentConnections == 0;
        }));
    }
};

TEST_P(ConnectionRelayFailureTest, theLastFailedConnectIsKeptWithItsTargetAndTime)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::int32_t working = addMapping(target);
    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    const std::int32_t failing = addMapping(std::to_string(refusing));

    // This pair stays open through both failures below, so the ping at the end can show that they
    // did not disturb it.
    auto [client, far] = relayedPair(working, target);
    EXPECT_FALSE(m_relay.lastConnectFailure(working).has_value()) << "a mapping that never failed keeps nothing";

    // The record carries wall-clock time, so system_clock is read on both sides of the failure and
    // the kept time must lie between the two.
    const auto before = std::chrono::system_clock::now();
    failOnce(failing);
    const auto after = std::chrono::system_clock::now();
    auto last = m_relay.lastConnectFailure(failing);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->failure.problem, ConnectProblem::refused);
    EXPECT_EQ(last->failure.error, ECONNREFUSED);
    EXPECT_EQ(last->failure.tried, peerKeyOf(loopbackAddress(refusing)));
    EXPECT_EQ(last->outputAddress, "127.0.0.1");
    EXPECT_EQ(last->outputPort, refusing);
    EXPECT_GE(last->at, before);
    EXPECT_LE(last->at, after);
    EXPECT_EQ(mapping(failing).failedConnects, 1);
    EXPECT_EQ(mapping(failing).totalConnections, 1);
    EXPECT_EQ(mapping(failing).currentConnections, 0);

    // After a Modify the next failure, of another kind, takes its place.
    DeadTarget dead(unusedLoopbackPort());
    ASSERT_NE(dead.port(), 0);
    // The new port must be in place and announced before failOnce connects its client, or the
    // failure could still be the old port's refusal.
    mapping(failing).outputPort = std::to_string(dead.port());
    m_relay.mappingChanged(failing);
    failOnce(failing);
    last = m_relay.lastConnectFailure(failing);
    ASSERT_TRUE(last.has_value());
    // Only the latest failure is kept: timedOut replaces refused, while the failedConnects count
    // goes on from 1 to 2.
    EXPECT_EQ(last->failure.problem, ConnectProblem::timedOut);
    EXPECT_EQ(last->outputPort, dead.port());
    EXPECT_EQ(mapping(failing).failedConnects, 2);
    EXPECT_EQ(cell(failing, kColumnFailedConnects), "2");

    // The working pair went on all the while and still knows no failure.
    client->send(bytesOf("ping"));
    ASSERT_TRUE(waitFor([&] { return far->received.size() == 4; }));
    EXPECT_FALSE(m_relay.lastConnectFailure(working).has_value());
    // Positions that belong to neither of the two mappings answer with no value.
    EXPECT_FALSE(m_relay.lastConnectFailure(0).has_value());
    EXPECT_FALSE(m_relay.lastConnectFailure(3).has_value());
}

INSTANTIATE_TEST_SUITE_P(Loops, ConnectionRelayFailureTest, ::testing::ValuesIn(kLoopCounts),
    [](const auto& info) { return loopsName(info.param); });

} // namespace
