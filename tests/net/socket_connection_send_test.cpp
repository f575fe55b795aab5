// Bytes sent ahead of the write side's end wait in the kernel for the FIN, so
// both leave in one segment; they must arrive whether or not the end comes.
#include "net/event_loop_impl.h"
#include "net/socket_connection.h"
#include "testing/condition_wait.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <vector>

namespace {

// Sends the same 300 bytes over a real loopback connection in two passes, one shutting the write
// side right after the send and one leaving it open, and compares what the peer received. The
// Connection is driven by a task on the loop, while the peer is read from the wait's own
// condition. The owner ignores its callbacks because the verdict comes from the peer alone.
class QuietOwner final : public ConnectionOwner {
public:
    void connectionData(Connection&, std::span<const std::uint8_t>) override { }
    void connectionForwarded(Connection&, std::size_t) override { }
    void connectionInputEnded(Connection&) override { }
    void connectionBroken(Connection&) override { }
    void connectionDrained(Connection&) override { }
};

TEST(ConnectionSend, bytesSentBeforeTheEndArriveWithOrWithoutIt)
{
    struct Case {
        const char* name;
        bool endFollows;
    };
    const std::vector<Case> cases = {
        { "the FIN follows", true },
        // The loop pushes them out after the batch.
        { "no FIN comes", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        LoopbackListener listener;
        ASSERT_TRUE(listener.ok());
        LoopbackPeer peer = LoopbackPeer::connectTo(listener.port());
        const int fd = listener.acceptNow();
        ASSERT_GE(fd, 0);
        // Adds O_NONBLOCK to the flags the socket already has instead of replacing them.
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        QuietOwner owner;
        Connection* connection
            = Connection::open(loopInside(loop), fd, PeerKey {}, owner, std::chrono::milliseconds { 60000 });
        ASSERT_NE(connection, nullptr);

        const std::vector<std::uint8_t> reply = patternBytes(300, 7);
        // One task does both calls, so no other loop task runs between the send and the shutdown.
        loop.post([&] {
            connection->send(reply, Connection::Send::beforeEnd);
            if (c.endFollows) {
                connection->shutdownWrite();
            }
        });
        ASSERT_TRUE(loop.runUntil(
            [&] {
                peer.pump();
                // With a FIN expected, 300 bytes alone do not end the wait; endOfStream must be
                // set too.
                return peer.received.size() == reply.size() && peer.endOfStream == c.endFollows;
            },
            kWait));
        EXPECT_EQ(peer.received, reply);
        EXPECT_FALSE(peer.wasReset);
        // Done while owner and loop still exist; both are locals of this pass, and owner is
        // destroyed first.
        connection->close();
    }
}

} // namespace
