// A check of the peers the relay tests drive.
#include "testing/condition_wait.h"
#include "testing/loopback_listener.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(RelayTestPeer, peersBoundToOtherLoopbackAddressesReachTheListener)
{
    LoopbackListener listener;
    LoopbackPeer peer(listener.port(), "127.0.0.12");
    EXPECT_EQ(peer.clientText().rfind("127.0.0.12:", 0), 0u);
    int accepted = -1;
    waitUntil([&] { return (accepted = listener.acceptOne()) >= 0; });
    ASSERT_GE(accepted, 0);
    LoopbackPeer far(accepted);
    peer.send({ 1, 2, 3 });
    peer.endAfterSending();
    // This one thread drives both ends, so each check pumps the writer and then the reader until
    // far sees the end.
    waitUntil([&] {
        peer.pump();
        far.pump();
        return far.endOfStream;
    });
    EXPECT_EQ(far.received, (std::vector<std::uint8_t> { 1, 2, 3 }));
    EXPECT_TRUE(far.endOfStream);
    EXPECT_FALSE(far.wasReset);
}
