// A mapping whose target is a host name while the name server hangs: its
// clients wait for their connect timeout at most, and a mapping whose target
// is localhost or a dotted address relays at once all the while.
#include "relay_on_sockets.h"
#include "testing/stuck_name_server.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Made before the relay's loop, which looks names up with it.
struct StuckNames {
    StuckNameServer server;
    NameResolver resolver { server.resolverOptions() };
};

class ConnectionRelayStuckNamesTest : private StuckNames, public RelayOnSockets {
protected:
    ConnectionRelayStuckNamesTest()
        : RelayOnSockets(kSplicePipeLimit, StuckNames::resolver)
    {
    }

    // A client of `position` relayed to `target` and answered through it;
    // answers how long that took.
    Clock::duration relayOnce(std::int32_t position, LoopbackListener& target)
    {
        const auto start = Clock::now();
        auto [client, far] = relayedPair(position, target);
        client->send(bytesOf("ping"));
        far->send(bytesOf("pong"));
        EXPECT_TRUE(waitFor([&] { return client->received.size() >= 4 && far->received.size() >= 4; }));
        const auto took = Clock::now() - start;
        client->close();
        far->close();
        EXPECT_TRUE(waitFor([&] { return allLinksFree(); }));
        return took;
    }
};

TEST_F(ConnectionRelayStuckNamesTest, clientsOfANameTargetLeavingHoldUpNoOtherMapping)
{
    LoopbackListener target;
    const std::int32_t named = addMapping(std::to_string(target.port()), "", "stuck.test");
    const std::int32_t local = addMapping(std::to_string(target.port()), "", "localhost");
    const std::int32_t dotted = addMapping(target);

    std::vector<LoopbackPeer*> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(&connectClient(named));
    }
    ASSERT_TRUE(waitFor([&] { return mapping(named).totalConnections == 20; }));
    // While their lookups hang, other mappings relay as if nothing were.
    EXPECT_LT(relayOnce(local, target), kTargetConnectTimeout / 2);
    EXPECT_LT(relayOnce(dotted, target), kTargetConnectTimeout / 2);

    settle(200ms);
    for (LoopbackPeer* client : waiting) {
        client->close();
    }
    // They are counted out when the relay learns they left, by their connect
    // timeout at the latest, and their lookups are gone with them.
    ASSERT_TRUE(waitFor([&] { return mapping(named).currentConnections == 0; }));
    EXPECT_LT(relayOnce(local, target), kTargetConnectTimeout / 2);

    // A later client of the name waits for its own timeout, not for theirs.
    const auto start = Clock::now();
    LoopbackPeer& late = connectClient(named);
    ASSERT_TRUE(waitFor([&] { return late.endOfStream && allLinksFree(); }));
    EXPECT_LT(Clock::now() - start, kTargetConnectTimeout + 1s);
    EXPECT_TRUE(late.received.empty());
    EXPECT_EQ(mapping(named).currentConnections, 0);
    EXPECT_EQ(mapping(named).totalConnections, 21);
}

} // namespace
