// ClientComponent against hand-driven peers on 127.0.0.1.
#include "net/socket_components.h"
#include "socket_test_peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class ClientTest : public ::testing::Test {
protected:
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
    {
        return loop.runUntil(done, timeout);
    }

    RawPeer acceptFrom(RawListener& listener)
    {
        std::optional<RawPeer> peer;
        waitFor([&] {
            peer = listener.accept();
            return peer.has_value();
        });
        if (!peer) {
            throw std::runtime_error("nothing to accept");
        }
        return std::move(*peer);
    }

    EventLoop loop;
    std::vector<std::string> events;
    std::vector<std::uint8_t> arrived;
    ClientComponent client { loop,
        ClientHandlers {
            [this](ClientComponent& c) {
                const auto data = c.currentData();
                arrived.insert(arrived.end(), data.begin(), data.end());
                events.push_back("data");
            },
            [this](ClientComponent&) { events.push_back("broken"); },
            [this](ClientComponent&) { events.push_back("drained"); },
            {},
            {},
        } };
};

TEST_F(ClientTest, connectsAndCarriesDataBothWays)
{
    RawListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    EXPECT_TRUE(client.connected());
    RawPeer peer = acceptFrom(listener);
    client.send(bytesOf("ping"));
    peer.queue(bytesOf("pong"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.received.size() == 4 && arrived.size() == 4;
    }));
    EXPECT_EQ(std::string(peer.received.begin(), peer.received.end()), "ping");
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "pong");
}

TEST_F(ClientTest, resolvesAHostName)
{
    RawListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "localhost", listener.port()));
    acceptFrom(listener);
}

TEST_F(ClientTest, connectFailsAtOnceOrSoonForBadTargets)
{
    struct Case {
        const char* what;
        std::string address;
        std::int32_t port;
    };
    const std::vector<Case> cases = {
        { "nobody listens", "127.0.0.1", unusedPort() },
        { "the name does not resolve", "no-such-host.invalid", 80 },
        { "an empty address", "", 80 },
        { "a malformed address", "127.0.0.1.5", 80 },
        { "port zero", "127.0.0.1", 0 },
        { "port 70000", "127.0.0.1", 70000 },
        { "port 65536", "127.0.0.1", 65536 },
        { "a negative port", "127.0.0.1", -1 },
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_FALSE(connectAndWait(loop, client, c.address, c.port)) << c.what;
        EXPECT_FALSE(client.connected()) << c.what;
        // Bounded by the connect timeout, with room for a slow machine.
        EXPECT_LT(Clock::now() - start, kConnectTimeout + std::chrono::seconds(5)) << c.what;
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientTest, connectGivesUpWhenTheBacklogIsFull)
{
    // A listener that never accepts, with room for one waiting connection:
    // once that is taken the kernel drops further handshakes unanswered.
    RawListener listener(0);
    std::deque<RawPeer> fillers;
    for (int i = 0; i < 16; ++i) {
        fillers.push_back(RawPeer::connectTo(listener.port()));
    }
    client.setConnectTimeout(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    EXPECT_FALSE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(client.connected());
}

TEST_F(ClientTest, connectionBrokenLeavesTheConnectionOpen)
{
    RawListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    RawPeer peer = acceptFrom(listener);
    peer.queue(bytesOf("last words"));
    peer.pump();
    peer.shutdownWrite();
    ASSERT_TRUE(waitFor([&] { return !events.empty() && events.back() == "broken"; }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "last words");
    EXPECT_TRUE(client.connected());

    // Still open: the half-closed peer reads what we send after the break,
    // and sees no end of stream until we disconnect.
    client.send(bytesOf("still here"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.received.size() == 10;
    }));
    EXPECT_FALSE(peer.endOfStream);
    loop.runUntil(
        [&] {
            peer.pump();
            return false;
        },
        std::chrono::milliseconds(100));
    EXPECT_FALSE(peer.endOfStream);

    const std::size_t eventsBefore = events.size();
    client.disconnect();
    EXPECT_FALSE(client.connected());
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.endOfStream;
    }));
    EXPECT_FALSE(peer.wasReset);
    EXPECT_EQ(events.size(), eventsBefore);
}

TEST_F(ClientTest, aNewConnectClosesTheOldConnectionQuietly)
{
    RawListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    RawPeer first = acceptFrom(listener);
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    RawPeer second = acceptFrom(listener);
    first.queue(bytesOf("to the old one"));
    second.queue(bytesOf("new"));
    ASSERT_TRUE(waitFor([&] {
        first.pump();
        second.pump();
        return first.endOfStream && arrived.size() == 3;
    }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "new");
    EXPECT_EQ(events, std::vector<std::string> { "data" });
}

TEST_F(ClientTest, aResetTargetIsABreakAndSendsAreDropped)
{
    RawListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    RawPeer peer = acceptFrom(listener);
    client.send(patternBytes(4 << 20, 3));
    EXPECT_GT(client.queuedBytes(), 0u);
    peer.resetClose();
    ASSERT_TRUE(waitFor([&] { return !events.empty() && events.back() == "broken"; }));
    EXPECT_EQ(client.queuedBytes(), 0u);
    client.send(patternBytes(100, 3));
    EXPECT_EQ(client.queuedBytes(), 0u);
    client.disconnect();
    EXPECT_EQ(loop.lingeringConnections(), 0u);
}

TEST_F(ClientTest, copiesShareHandlersTimeoutAndNameThemselvesAsSource)
{
    std::vector<const ClientComponent*> sources;
    ClientComponent templ { loop, ClientHandlers { [&](ClientComponent& c) { sources.push_back(&c); }, {}, {}, {}, {} } };
    ClientComponent& copy = copyComponent(templ);
    copy.setTag("7");
    EXPECT_EQ(copy.tag(), "7");
    EXPECT_EQ(templ.tag(), "");
    EXPECT_FALSE(copy.connected());
    RawListener listener;
    ASSERT_TRUE(connectAndWait(loop, copy, "127.0.0.1", listener.port()));
    RawPeer peer = acceptFrom(listener);
    peer.queue(bytesOf("x"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return !sources.empty();
    }));
    EXPECT_EQ(sources.front(), &copy);
}

} // namespace
