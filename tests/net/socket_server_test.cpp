// ServerComponent against hand-driven peers on 127.0.0.1.
#include "net/socket_components.h"
#include "net/socket_connection.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <stdexcept>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs a ServerComponent and plain loopback peers side by side on one event loop, and checks what
// the component reports and what the peers receive. The handlers append to `events` and `arrived`,
// so a test can compare the exact order of events and the bytes as a whole. A typical test listens
// on some port, connects a peer, runs the loop until a condition holds, and then looks at those
// records. Peers progress when pumped, so conditions that depend on a peer pump it themselves.
// Tests that need handlers that act, not just record, build a second component on the same loop.
class ServerTest : public ::testing::Test {
protected:
    // The condition is evaluated while the loop runs, so it may do work of its own, such as
    // pumping a peer. Callers must check the result, as false means the time ran out first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
    {
        return loop.runUntil(done, timeout);
    }

    // Lets the loop and the peers run for a moment, for "nothing happens" checks.
    void settle(std::vector<LoopbackPeer*> peers, std::chrono::milliseconds time = std::chrono::milliseconds(100))
    {
        loop.runUntil(
            [&] {
                for (LoopbackPeer* peer : peers) {
                    peer->pump();
                }
                // The condition never holds, so the loop runs for the whole of `time`. Running out
                // of time is the expected end here, and the result is dropped.
                return false;
            },
            time);
    }

    // Declared ahead of the server, so it is destroyed after it. The same holds for the two
    // records below, which the server's handlers write to through `this`.
    EventLoop loop;
    std::vector<std::string> events;
    std::vector<std::uint8_t> arrived;
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered = [this](ServerComponent& s) { events.push_back("entered " + s.currentClient()); },
            .dataArrived =
                [this](ServerComponent& s) {
                    const auto data = s.currentData();
                    // Appended, not assigned: TCP keeps no message borders, so one send may come
                    // in as several events. Tests compare the joined bytes.
                    arrived.insert(arrived.end(), data.begin(), data.end());
                    events.push_back("data " + s.currentClient());
                },
            .clientLeft = [this](ServerComponent& s) { events.push_back("left " + s.currentClient()); },
            .sendQueueDrained = [this](ServerComponent& s) { events.push_back("drained " + s.currentClient()); },
            .inputEnded = [this](ServerComponent& s) { events.push_back("ended " + s.currentClient()); },
        } };
};

std::string clientText(const LoopbackPeer& peer)
{
    return "127.0.0.1:" + std::to_string(peer.localPort());
}

TEST_F(ServerTest, acceptsAndNamesTheClientByAddressAndPort)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
    // Comparing the whole list also proves that nothing but the entry was reported.
    EXPECT_EQ(events, std::vector<std::string> { "entered " + clientText(peer) });
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(ServerTest, peerCloseRaisesClientLeftAfterItsData)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    peer.send(bytesOf("hello"));
    peer.pump();
    // The peer has sent and closed before the loop ran even once, so the server finds the
    // connection, its bytes and its end all waiting. The three events must still come in that
    // order.
    peer.close();
    ASSERT_TRUE(waitFor([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string> { "entered " + client, "data " + client, "left " + client }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "hello");
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ServerTest, resetByPeerCountsAsLeaving)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    // The text has to name an accepted connection before the send below, because a send to an
    // unknown client does nothing.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    // Make our side write into the reset, too.
    server.sendTo(client, patternBytes(1 << 20, 1));
    peer.reset();
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
    EXPECT_EQ(events.back(), "left " + client);
    // The text names nothing any more, so this send must have no effect. The wait that follows
    // then checks that the loop holds no remains of the connection.
    server.sendTo(client, patternBytes(100, 1));
    EXPECT_TRUE(waitFor([&] { return loop.lingeringConnections() == 0; }));
}

// The disconnect is made from inside clientEntered, so clientLeft runs nested within that call.
// The expected order "entered", "left", "back in entered" shows both that the nested event
// finishes first and that the current client is put back for the outer one.
TEST_F(ServerTest, disconnectClientRaisesClientLeftBeforeReturning)
{
    std::vector<std::string> order;
    ServerComponent nesting { loop,
        ServerHandlers {
            .clientEntered =
                [&](ServerComponent& s) {
                    // A copy, so that the argument to the disconnect does not depend on the
                    // component's current text while the nested event runs.
                    const std::string client = s.currentClient();
                    order.push_back("entered " + client);
                    s.disconnectClient(client);
                    // The outer event still sees its own client.
                    order.push_back("back in entered " + s.currentClient());
                },
            .clientLeft =
                [&](ServerComponent& s) {
                    order.push_back("left " + s.currentClient());
                    // The closed text names nothing any more.
                    s.disconnectClient(s.currentClient());
                },
        } };
    ASSERT_TRUE(listenOnSomePort(nesting));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(nesting.port()));
    const std::string client = clientText(peer);
    // Waiting for the end of stream at the peer shows that the disconnect closed the connection on
    // the wire as well as in the server's count.
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.endOfStream;
    }));
    EXPECT_EQ(order, (std::vector<std::string> { "entered " + client, "left " + client, "back in entered " + client }));
    EXPECT_EQ(nesting.connectionCount(), 0u);
}

TEST_F(ServerTest, textsThatNameNoOpenConnectionDoNothing)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    const std::string client = clientText(peer);
    const std::string port = std::to_string(peer.localPort());
    // Near misses of the one valid text: missing parts, another address or port, extra zeros,
    // stray spaces and a host name. The neighbouring port is one lower, except that port 1 turns
    // into 2 so that zero is avoided. The appended "0" turns 40001 into 400010, which is out of
    // range, and 4000 into 40000, which is a port but not this peer's.
    const std::vector<std::string> strangers = {
        "",
        "127.0.0.1",
        "127.0.0.1:",
        "127.0.0.2:" + port,
        "127.0.0.1:" + std::to_string(peer.localPort() == 1 ? 2 : peer.localPort() - 1),
        "127.0.0.01:" + port,
        "127.0.0.1:0" + port,
        " 127.0.0.1:" + port,
        client + " ",
        "127.0.0.1:" + port + "0",
        "no-such-host:" + port,
    };
    for (const std::string& text : strangers) {
        server.sendTo(text, patternBytes(10, 2));
        server.disconnectClient(text);
        server.setReading(text, false);
        EXPECT_EQ(server.queuedBytes(text), 0u) << text;
    }
    // Pumping the peer gives a wrongly matched send or disconnect the time to show up in
    // `received` or `endOfStream`.
    settle({ &peer });
    EXPECT_EQ(events, std::vector<std::string> { "entered " + client });
    EXPECT_TRUE(peer.received.empty());
    EXPECT_FALSE(peer.endOfStream);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(ServerTest, portWritesFollowTheRules)
{
    struct Step {
        const char* what;
        std::int32_t port; // -2: a fresh unused port
        bool listening;
    };
    const std::vector<Step> steps = {
        { "a free port listens", -2, true },
        { "the same value again does nothing", 0, true }, // port filled in below
        { "zero closes", 0, false },
        { "70000 is no port", 70000, false },
        { "65536 is no port", 65536, false },
        { "a negative number is no port", -1, false },
        { "a free port listens again", -2, true },
    };
    std::int32_t previous = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::int32_t port = steps[i].port == -2 ? unusedLoopbackPort() : steps[i].port;
        if (i == 1) {
            port = previous;
        }
        server.setPort(port);
        // Another test may take a free port between our look and the listen.
        for (int attempt = 0; steps[i].port == -2 && !server.listening() && attempt < 20; ++attempt) {
            port = unusedLoopbackPort();
            server.setPort(port);
        }
        EXPECT_EQ(server.listening(), steps[i].listening) << steps[i].what;
        EXPECT_EQ(server.port(), port) << steps[i].what;
        previous = port;
    }
}

TEST_F(ServerTest, writingTheSamePortKeepsTheListenerAndItsBacklog)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer waiting = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    // Not dispatched yet: the connection waits in the backlog of this listener.
    server.setPort(server.port());
    // Closing a listening socket drops the connections still in its backlog. The count can reach 1
    // only because the write of the same port left the listener open.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    EXPECT_EQ(events, std::vector<std::string> { "entered " + clientText(waiting) });
}

TEST_F(ServerTest, acceptedConnectionsSurvivePortWrites)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    // The connection must be accepted before the port changes; one still in the backlog would go
    // down with the old listener.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    const std::uint16_t oldPort = static_cast<std::uint16_t>(server.port());
    server.setPort(0);
    EXPECT_FALSE(server.listening());
    ASSERT_TRUE(listenOnSomePort(server));
    // The refused connect further down proves something only if the new listener did not land on
    // the old port.
    EXPECT_NE(server.port(), oldPort);

    server.sendTo(client, bytesOf("ok"));
    peer.send(bytesOf("still"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        // The sizes are those of "ok" at the peer and "still" at the server, so both directions of
        // the old connection are covered.
        return peer.received.size() == 2 && arrived.size() == 5;
    }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "still");

    // The new port accepts; the old one is closed.
    LoopbackPeer second = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 2; }));
    // Connecting to a closed port still yields a peer here; the refusal shows once it is pumped,
    // as an end of stream with `wasReset` set.
    LoopbackPeer refused = LoopbackPeer::connectTo(oldPort);
    ASSERT_TRUE(waitFor([&] {
        refused.pump();
        return refused.endOfStream;
    }));
    EXPECT_TRUE(refused.wasReset);
}

// A peer connecting to `address` (any 127.0.0.x) at `port`.
LoopbackPeer connectToAddress(const char* address, std::uint16_t port)
{
    // A negative descriptor means the attempt could not be started. A refusal by the other end is
    // not thrown here; callers find it on the returned peer as `wasReset`.
    const int fd = connectingSocket(address, port);
    if (fd < 0)
        throw std::runtime_error("connect");
    return LoopbackPeer(fd);
}

TEST_F(ServerTest, aListenAddressWriteListensThereAndKeepsTheConnections)
{
    EXPECT_EQ(server.listenAddresses(), std::vector<IpAddress> { kEveryIpv4Address });
    ASSERT_TRUE(listenOnSomePort(server));
    const auto port = static_cast<std::uint16_t>(server.port());
    LoopbackPeer early = connectToAddress("127.0.0.2", port);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));

    server.setListenAddresses({ ipAddressOf("127.0.0.1") });
    EXPECT_TRUE(server.listening());
    EXPECT_EQ(server.port(), port);
    LoopbackPeer refused = connectToAddress("127.0.0.2", port);
    LoopbackPeer accepted = connectToAddress("127.0.0.1", port);
    ASSERT_TRUE(waitFor([&] {
        refused.pump();
        return refused.endOfStream && server.connectionCount() == 2;
    }));
    EXPECT_TRUE(refused.wasReset);
    // The connection accepted on the old address carries on.
    early.send(bytesOf("still"));
    ASSERT_TRUE(waitFor([&] {
        early.pump();
        return arrived.size() == 5;
    }));

    // Without a port, the address waits for the next port write.
    server.setPort(0);
    server.setListenAddresses({ ipAddressOf("127.0.0.2") });
    EXPECT_FALSE(server.listening());
    server.setPort(port);
    EXPECT_TRUE(server.listening());
    EXPECT_EQ(server.listenAddresses(), std::vector<IpAddress> { ipAddressOf("127.0.0.2") });
}

// The peer names the connection as its text does, for every call that takes
// either; and a text held by a handler stays its own across a nested event.
TEST_F(ServerTest, theCurrentPeerNamesTheConnectionAsItsTextDoes)
{
    std::vector<PeerKey> peers;
    std::vector<std::string> heldTexts;
    ServerComponent* self = nullptr;
    const std::string* otherClient = nullptr;
    ServerComponent named { loop,
        ServerHandlers {
            .clientEntered =
                [&](ServerComponent& s) {
                    EXPECT_EQ(parseClientText(s.currentClient()), s.currentPeer());
                    peers.push_back(s.currentPeer());
                    s.connection(s.currentPeer())->send(bytesOf("hi"));
                },
            .dataArrived =
                [&](ServerComponent& s) {
                    const GbkText& held = s.currentClient();
                    const std::string before = held;
                    if (otherClient != nullptr)
                        s.disconnectClient(*otherClient); // a nested clientLeft of another client
                    heldTexts.push_back(before == held ? held : "changed to " + held);
                },
            .clientLeft = [&](ServerComponent& s) { heldTexts.push_back("left " + s.currentClient()); },
        } };
    self = &named;
    ASSERT_TRUE(listenOnSomePort(named));
    const auto port = static_cast<std::uint16_t>(named.port());
    LoopbackPeer first = LoopbackPeer::connectTo(port);
    LoopbackPeer second = LoopbackPeer::connectTo(port);
    ASSERT_TRUE(waitFor([&] {
        first.pump();
        second.pump();
        return peers.size() == 2 && first.received.size() == 2 && second.received.size() == 2;
    }));
    EXPECT_EQ(std::string(first.received.begin(), first.received.end()), "hi");
    const std::string secondText = clientText(second);
    ASSERT_NE(self->connection(peers[1]), nullptr);
    EXPECT_EQ(self->connection(peers[1]), self->connection(*parseClientText(secondText)));

    otherClient = &secondText;
    first.send(bytesOf("x"));
    ASSERT_TRUE(waitFor([&] {
        first.pump();
        second.pump();
        return heldTexts.size() == 2 && second.endOfStream;
    }));
    EXPECT_EQ(heldTexts, (std::vector<std::string> { "left " + secondText, clientText(first) }));
}

TEST_F(ServerTest, aPausedConnectionDeliversNothingUntilResumed)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    server.setReading(client, false);
    peer.send(bytesOf("abc"));
    peer.pump();
    // The end of the stream now waits behind the three bytes, and the pause must hold back both.
    peer.shutdownWrite();
    settle({ &peer });
    EXPECT_TRUE(arrived.empty());
    // While reading is paused, the peer's end goes unnoticed and the connection still counts as
    // open.
    EXPECT_EQ(server.connectionCount(), 1u);
    server.setReading(client, true);
    // Resuming delivers the bytes first and then the end, which without half-close mode closes the
    // connection.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "abc");
    EXPECT_EQ(events.back(), "left " + client);
}

// The window hears of work only through the loop's descriptor. Input the
// kernel told of once and that is still unread (a connection resumed outside
// any handler, a burst read a few chunks per wakeup) must keep it readable
// until it is read, and nothing must keep it readable after.
TEST_F(ServerTest, theLoopsDescriptorAloneBringsInInputLeftWaiting)
{
    struct Case {
        const char* name;
        std::size_t bytes;
        bool pausedFirst;
    };
    const Case cases[] = {
        { "resumed after a pause", 3, true },
        { "a burst of many reads", std::size_t { 4 } << 20, false },
    };
    ASSERT_TRUE(listenOnSomePort(server));
    // Asks whether the descriptor is readable without dispatching anything. A wait of 0 is a pure
    // look at the present state, and a timeout gives false.
    const auto descriptorReadable = [&](int waitMs) {
        pollfd ready { loop.descriptor(), POLLIN, 0 };
        return ::poll(&ready, 1, waitMs) == 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one server and its listener, so the records of the previous case must
        // go. The previous connection has left by then, so a count of 1 means the new peer.
        events.clear();
        arrived.clear();
        LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
        const std::string client = clientText(peer);
        ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
        std::vector<std::uint8_t> sent(c.bytes);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // `i * 7` alone would repeat every 256 bytes once cut to a byte, and the second term
            // shifts it. Byte 0 is 0 but byte 256 is 1792 + 1 = 1793, stored as 1, so lost or
            // swapped chunks show up in the comparison.
            sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        peer.send(sent);
        if (c.pausedFirst) {
            server.setReading(client, false);
            peer.pump();
            peer.shutdownWrite();
            settle({ &peer });
            ASSERT_TRUE(arrived.empty());
            // Input held back by a pause must not keep the descriptor readable, or a window
            // waiting on it would be woken again and again with nothing to do.
            EXPECT_FALSE(descriptorReadable(0));
            server.setReading(client, true);
            // The bytes came in earlier and nothing new arrives from the peer, so the resume
            // itself has to make the descriptor readable at once.
            EXPECT_TRUE(descriptorReadable(0));
        }
        bool shut = c.pausedFirst;
        for (int round = 0; round < 1000 && server.connectionCount() != 0; ++round) {
            peer.pump();
            // The write side is shut only once the peer has nothing left to send, so the end
            // follows the last byte of the burst.
            if (!shut && peer.unsent() == 0) {
                peer.shutdownWrite();
                shut = true;
            }
            // Dispatching strictly on a readable descriptor is the point of the loop. An
            // unconditional dispatch would read leftover input anyway and hide a missing wakeup.
            // The round limit makes a lost wakeup fail the test instead of hanging it, after about
            // 1000 waits of 10 ms.
            if (descriptorReadable(10)) {
                loop.dispatchReady();
            }
        }
        EXPECT_EQ(server.connectionCount(), 0u);
        EXPECT_TRUE(arrived == sent);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "left " + client);
        // With everything read and the connection gone, the descriptor must be quiet again.
        EXPECT_FALSE(descriptorReadable(0));
    }
}

TEST_F(ServerTest, aPausedConnectionLearnsOfAResetAtOnce)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    server.setReading(client, false);
    peer.send(bytesOf("never read"));
    peer.pump();
    peer.reset();
    // Unlike an orderly end, which waits for the resume, a reset ends the connection although
    // reading is still paused. The bytes sent before it are not delivered.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
    EXPECT_EQ(events.back(), "left " + client);
    EXPECT_TRUE(arrived.empty());
}

TEST_F(ServerTest, inHalfCloseModeTheClientsEndIsNotItsLeaving)
{
    server.setHalfClose(true);
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    peer.send(bytesOf("request"));
    peer.pump();
    peer.shutdownWrite();
    ASSERT_TRUE(waitFor([&] { return events.size() >= 3; }));
    // The third event is "ended" where the default mode would report "left", and the connection
    // stays open for the reply.
    EXPECT_EQ(events, (std::vector<std::string> { "entered " + client, "data " + client, "ended " + client }));
    EXPECT_EQ(server.connectionCount(), 1u);

    // The reply goes out in full; our own shutdown follows the queue.
    const std::vector<std::uint8_t> reply = patternBytes(4 << 20, 2);
    server.sendTo(client, reply);
    server.shutdownWrite(client);
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.endOfStream;
    }));
    EXPECT_FALSE(peer.wasReset);
    EXPECT_EQ(peer.received, reply);
    // Both directions are over, but only its owner closes the connection.
    settle({}, std::chrono::milliseconds(50));
    EXPECT_EQ(server.connectionCount(), 1u);
    server.disconnectClient(client);
    // No loop run is needed in between, since clientLeft is raised before the disconnect returns.
    EXPECT_EQ(events.back(), "left " + client);
    EXPECT_TRUE(waitFor([&] { return loop.lingeringConnections() == 0; }));
}

TEST_F(ServerTest, shutdownWriteDeliversTheQueueFirstAndKeepsReading)
{
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    const std::vector<std::uint8_t> bytes = patternBytes(8 << 20, 3);
    server.sendTo(client, bytes);
    // Shows that 8 MiB did not fit into the kernel's buffers, so the shutdown that follows really
    // meets a queue that still has to go out.
    EXPECT_GT(server.queuedBytes(client), 0u);
    server.shutdownWrite(client);
    peer.send(bytesOf("after your end"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        // 14 is the length of "after your end". Waiting for both conditions covers the queue going
        // out and input still coming in after our own shutdown.
        return peer.endOfStream && arrived.size() == 14;
    }));
    EXPECT_EQ(peer.received, bytes);
    EXPECT_FALSE(peer.wasReset);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "after your end");
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(ServerTest, disconnectAllClientsClosesEachWithoutLossBeforeReturning)
{
    ASSERT_TRUE(listenOnSomePort(server));
    std::vector<LoopbackPeer> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port())));
    }
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 3; }));
    const std::vector<std::uint8_t> bytes = patternBytes(2 << 20, 4);
    for (const LoopbackPeer& peer : peers) {
        server.sendTo(clientText(peer), bytes);
    }
    // Drops the entries and anything else recorded so far, so the three events counted below can
    // come only from the disconnect.
    events.clear();
    server.disconnectAllClients();
    EXPECT_EQ(server.connectionCount(), 0u);
    ASSERT_EQ(events.size(), 3u);
    for (const LoopbackPeer& peer : peers) {
        // Counted per client because the order in which the clients leave is not laid down.
        EXPECT_EQ(std::count(events.begin(), events.end(), "left " + clientText(peer)), 1);
    }
    ASSERT_TRUE(waitFor([&] {
        bool all = true;
        for (LoopbackPeer& peer : peers) {
            // The pump stands outside the `&&`, so a peer still waiting for its end does not keep
            // the ones after it from reading.
            peer.pump();
            all = all && peer.endOfStream;
        }
        return all;
    }));
    for (const LoopbackPeer& peer : peers) {
        EXPECT_FALSE(peer.wasReset);
        // The server counted no connections right after the call, yet all 2 MiB reach each peer:
        // the loop goes on delivering what was queued at the close.
        EXPECT_EQ(peer.received, bytes);
    }
    // With no clients left, a second call must raise no further events.
    server.disconnectAllClients();
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(ServerTest, aHalfClosedConnectionIdleForTheTimeoutLeaves)
{
    constexpr auto kIdle = std::chrono::milliseconds(200);
    server.setHalfClose(true);
    server.setHalfCloseIdleTimeout(kIdle);
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    const std::string client = clientText(peer);
    peer.shutdownWrite();
    // The empty check comes first because `back()` on an empty vector is undefined.
    ASSERT_TRUE(waitFor([&] { return !events.empty() && events.back() == "ended " + client; }));
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
    // The clock here starts when the test notices "ended", a little after the server does, so the
    // measured time may fall short of the timeout. With 200 ms and 50 ms of slack, at least 150 ms
    // must have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - since, kIdle - std::chrono::milliseconds(50));
    EXPECT_EQ(events.back(), "left " + client);
}

TEST_F(ServerTest, copiesShareTheHandlersAndNameThemselvesAsSource)
{
    // Holds the address of the component passed to the handler, which tells apart components that
    // share the same handlers.
    std::vector<const ServerComponent*> sources;
    ServerComponent templ { loop,
        ServerHandlers {
            .clientEntered = [&](ServerComponent& s) { sources.push_back(&s); },
        } };
    ServerComponent& copy = copyComponent(templ);
    // A copy of a copy, to show that the handlers are passed on beyond the first generation.
    ServerComponent& copyOfCopy = copyComponent(copy);
    copy.setTag("1");
    copyOfCopy.setTag("2");
    EXPECT_EQ(templ.tag(), "");
    EXPECT_EQ(copy.tag(), "1");
    EXPECT_FALSE(copy.listening());
    EXPECT_EQ(copy.port(), 0);
    ASSERT_TRUE(listenOnSomePort(copy));
    ASSERT_TRUE(listenOnSomePort(copyOfCopy));
    LoopbackPeer first = LoopbackPeer::connectTo(static_cast<std::uint16_t>(copy.port()));
    // The second peer connects only after the first has been reported, which fixes the order of
    // `sources`.
    ASSERT_TRUE(waitFor([&] { return sources.size() == 1; }));
    LoopbackPeer second = LoopbackPeer::connectTo(static_cast<std::uint16_t>(copyOfCopy.port()));
    ASSERT_TRUE(waitFor([&] { return sources.size() == 2; }));
    EXPECT_EQ(sources[0], &copy);
    EXPECT_EQ(sources[1], &copyOfCopy);
}

} // namespace

// A client that resets and connects again from the same port before the loop
// has seen the reset: the kernel hands over the new connection while the old
// one still stands in the table under the same text. The new one waits for
// the old one's leaving and then enters like any other.
TEST_F(ServerTest, aClientReusingTheAddressOfAResetConnectionEntersOnceThatHasLeft)
{
    ASSERT_TRUE(listenOnSomePort(server));
    const auto port = static_cast<std::uint16_t>(server.port());
    LoopbackPeer first(port, "127.0.0.1", unusedLoopbackPort());
    const std::uint16_t reused = first.localPort();
    const std::string client = clientText(first);
    ASSERT_TRUE(waitFor([&] { return events.size() == 1; }));

    // None of this is dispatched yet: the listener, ready for `other`, comes
    // before the reset in the loop's next batch, and takes the new
    // connection with it.
    LoopbackPeer other = LoopbackPeer::connectTo(port);
    ASSERT_TRUE(waitUntil([&] { return other.connected(); }));
    first.reset();
    LoopbackPeer again(port, "127.0.0.1", reused);
    ASSERT_TRUE(waitUntil([&] { return again.connected(); }));
    again.send(bytesOf("after"));

    ASSERT_TRUE(waitFor([&] {
        again.pump();
        return std::ranges::count(events, "entered " + client) == 2 && !arrived.empty();
    }));
    const std::vector<std::string> expected { "entered " + client, "entered " + clientText(other), "left " + client,
        "entered " + client, "data " + client };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(arrived, bytesOf("after"));
    server.sendTo(client, bytesOf("back"));
    ASSERT_TRUE(waitFor([&] {
        again.pump();
        return again.received.size() == 4;
    }));
    EXPECT_EQ(again.received, bytesOf("back"));
    EXPECT_EQ(server.connectionCount(), 2u);
}
