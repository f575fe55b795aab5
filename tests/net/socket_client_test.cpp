// ClientComponent against hand-driven peers on 127.0.0.1.
#include "net/socket_components.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Handlers that write down every event of the clients they serve.
ClientHandlers recordingHandlers(std::vector<std::string>& events, std::vector<std::uint8_t>& arrived)
{
    // The handlers capture both vectors by reference, so the vectors must outlive any component
    // given these handlers. A finished connect is one callback for both outcomes, and connected()
    // inside it decides between "connected" and "failed".
    return {
        .dataArrived =
            [&](ClientComponent& c) {
                const auto data = c.currentData();
                // Bytes are appended, so `arrived` holds the stream however many pieces it came
                // in, while `events` gets one "data" per piece. Tests that compare the whole event
                // list therefore send only short texts.
                arrived.insert(arrived.end(), data.begin(), data.end());
                events.push_back("data");
            },
        .connectionBroken = [&](ClientComponent&) { events.push_back("broken"); },
        .sendQueueDrained = [&](ClientComponent&) { events.push_back("drained"); },
        .connectFinished = [&](ClientComponent& c) { events.push_back(c.connected() ? "connected" : "failed"); },
        .inputEnded = [&](ClientComponent&) { events.push_back("ended"); },
    };
}

// Everything happens on the test's own thread: the loop advances only while a test runs it,
// through waitFor, settle, connectAndWait or runUntil. Code between those calls can thus set up a
// state before the loop acts on it.
class ClientTest : public ::testing::Test {
protected:
    // `done` is evaluated repeatedly, so it may also do work such as pumping a peer, but it must
    // be harmless to repeat. The result is false when the timeout passes first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
    {
        return loop.runUntil(done, timeout);
    }

    void settle(std::chrono::milliseconds time)
    {
        // The condition never holds, so the loop runs for the full time; tests use this to show
        // that no further event comes.
        loop.runUntil([] { return false; }, time);
    }

    LoopbackPeer acceptFrom(LoopbackListener& listener)
    {
        std::optional<LoopbackPeer> peer;
        // The result is ignored because the empty optional below already tells of a timeout.
        waitFor([&] {
            peer = listener.accept();
            return peer.has_value();
        });
        if (!peer) {
            // An exception, because gtest's ASSERT macros cannot be used in a function that
            // returns a value; gtest reports it as a failure of the test.
            throw std::runtime_error("nothing to accept");
        }
        // Without the move, returning the optional's content would ask for a copy of the peer.
        return std::move(*peer);
    }

    // The emptiness check comes first, since back() on an empty vector is undefined.
    bool lastEventIs(const std::string& event) const { return !events.empty() && events.back() == event; }

    EventLoop loop;
    std::vector<std::string> events;
    std::vector<std::uint8_t> arrived;
    // Declared last so that it is destroyed first, while the loop and the two vectors its handlers
    // write to still exist.
    ClientComponent client { loop, recordingHandlers(events, arrived) };
};

TEST_F(ClientTest, connectsAndCarriesDataBothWays)
{
    LoopbackListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    LoopbackPeer peer = acceptFrom(listener);
    client.send(bytesOf("ping"));
    peer.send(bytesOf("pong"));
    // The loop does not serve the peer, so the condition pumps it on each pass and then checks
    // that both directions have delivered their four bytes.
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.received.size() == 4 && arrived.size() == 4;
    }));
    EXPECT_EQ(std::string(peer.received.begin(), peer.received.end()), "ping");
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "pong");
    // The exact list also shows that a four-byte send raises no "drained".
    EXPECT_EQ(events, (std::vector<std::string> { "connected", "data" }));
}

// A name the resolver refuses before it asks any name server (an empty
// label cannot be encoded), so the tests send nothing off this machine.
const std::string kUnresolvableName = "no-such-host..invalid";

TEST_F(ClientTest, everyConnectEndsLaterFromTheLoop)
{
    LoopbackListener listener;
    struct Case {
        const char* what;
        std::string address;
        std::int32_t port;
        bool connects;
    };
    const std::vector<Case> cases = {
        { "a dotted address", "127.0.0.1", listener.port(), true },
        { "a host name", "localhost", listener.port(), true },
        { "nobody listens", "127.0.0.1", unusedLoopbackPort(), false },
        { "the name does not resolve", kUnresolvableName, 80, false },
        { "an empty address", "", 80, false },
        { "a malformed address", "127.0.0.1.5", 80, false },
        { "port zero", "127.0.0.1", 0, false },
        { "port 70000", "127.0.0.1", 70000, false },
        { "port 65536", "127.0.0.1", 65536, false },
        { "a negative port", "127.0.0.1", -1, false },
    };
    client.setConnectTimeout(2s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        client.connect(c.address, c.port);
        // Never inside the call, whatever the outcome.
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(client.connecting());
        EXPECT_FALSE(client.connected());
        ASSERT_TRUE(waitFor([&] { return !client.connecting(); }));
        EXPECT_EQ(events, std::vector<std::string> { c.connects ? "connected" : "failed" });
        EXPECT_EQ(client.connected(), c.connects);
        settle(20ms);
        EXPECT_EQ(events.size(), 1u) << "one outcome only";
        if (c.connects) {
            acceptFrom(listener);
        }
    }
}

TEST_F(ClientTest, aTargetThatNeverAnswersFailsAfterTheTimeout)
{
    DeadTarget dead;
    constexpr auto kTimeout = 300ms;
    client.setConnectTimeout(kTimeout);
    const auto start = Clock::now();
    client.connect("127.0.0.1", dead.port());
    ASSERT_TRUE(waitFor([&] { return !client.connecting(); }));
    // The 20ms of slack allows for timer rounding: with a 300ms timeout, anything from 280ms
    // passes. The upper bound is the wait above.
    EXPECT_GE(Clock::now() - start, kTimeout - 20ms);
    EXPECT_EQ(events, std::vector<std::string> { "failed" });
    EXPECT_FALSE(client.connected());
}

TEST_F(ClientTest, aCancelledConnectRaisesNothing)
{
    DeadTarget dead;
    LoopbackListener live;
    struct Target {
        const char* what;
        std::string address;
        std::int32_t port;
    };
    const std::vector<Target> targets = {
        { "a target that never answers", "127.0.0.1", dead.port() },
        { "a name being looked up", "localhost", live.port() },
        { "a name that does not resolve", kUnresolvableName, 80 },
        { "a connect failing at once", "127.0.0.1", 0 },
        { "a connect that would succeed", "127.0.0.1", live.port() },
    };
    enum class Cancel { disconnect, nextConnect, destroy };
    const std::vector<std::pair<const char*, Cancel>> cancels = {
        { "disconnect()", Cancel::disconnect },
        { "another connect()", Cancel::nextConnect },
        { "the component destroyed", Cancel::destroy },
    };
    // Five targets times three ways to cancel gives fifteen rounds, each with a component and
    // event list of its own.
    for (const Target& target : targets) {
        for (const auto& [how, cancel] : cancels) {
            SCOPED_TRACE(std::string(target.what) + ", cancelled by " + how);
            std::vector<std::string> seen;
            std::vector<std::uint8_t> bytes;
            // On the heap so that a round can destroy it in the middle of a connect. The vectors
            // are declared before it and so outlive it.
            auto cancelled = std::make_unique<ClientComponent>(loop, recordingHandlers(seen, bytes));
            cancelled->setConnectTimeout(100ms);
            cancelled->connect(target.address, target.port);
            switch (cancel) {
            case Cancel::disconnect:
                cancelled->disconnect();
                EXPECT_FALSE(cancelled->connecting());
                break;
            case Cancel::nextConnect:
                // Goes to the live listener, so the only event expected is this second connect's
                // "connected"; a "failed" from the first one would break the comparison below.
                cancelled->connect("127.0.0.1", live.port());
                break;
            case Cancel::destroy:
                cancelled.reset();
                break;
            }
            // Twice the 100ms connect timeout, so a timer that survived the cancel would fire
            // within this time and be recorded.
            settle(200ms);
            const std::vector<std::string> expected = cancel == Cancel::nextConnect
                ? std::vector<std::string> { "connected" }
                : std::vector<std::string> {};
            EXPECT_EQ(seen, expected);
            // The kernel may have completed a connection before it was cancelled. Emptying the
            // queue keeps such leftovers from piling up in the listener over the rounds.
            while (live.accept()) { }
        }
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientTest, readingPausedDuringTheConnectStaysPaused)
{
    LoopbackListener listener;
    client.connect("127.0.0.1", listener.port());
    // The loop has not run since connect(), so the pause is set while the connect is still pending
    // and has to carry over to the finished connection.
    client.setReading(false);
    ASSERT_TRUE(waitFor([&] { return !client.connecting(); }));
    ASSERT_TRUE(client.connected());
    LoopbackPeer peer = acceptFrom(listener);
    peer.send(bytesOf("held back"));
    peer.pump();
    settle(100ms);
    EXPECT_TRUE(arrived.empty());
    client.setReading(true);
    // All nine bytes of "held back" come once reading resumes: the pause delays data and loses
    // none.
    ASSERT_TRUE(waitFor([&] { return arrived.size() == 9; }));
}

TEST_F(ClientTest, connectionBrokenLeavesTheConnectionOpen)
{
    LoopbackListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    LoopbackPeer peer = acceptFrom(listener);
    peer.send(bytesOf("last words"));
    peer.pump();
    peer.shutdownWrite();
    ASSERT_TRUE(waitFor([&] { return lastEventIs("broken"); }));
    // The wait ended on "broken" as the last event, so the bytes sent ahead of the end of stream
    // were delivered before the break was reported.
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "last words");
    EXPECT_TRUE(client.connected());

    // Still open: the half-closed peer reads what we send after the break,
    // and sees no end of stream until we disconnect.
    client.send(bytesOf("still here"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.received.size() == 10;
    }));
    // Not settle(), because the peer must be pumped during these 100ms to notice an end of stream.
    loop.runUntil(
        [&] {
            peer.pump();
            return false;
        },
        100ms);
    EXPECT_FALSE(peer.endOfStream);

    // Counted before disconnect() so that the last check can show that the client's own disconnect
    // raises no event.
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

TEST_F(ClientTest, inHalfCloseModeTheTargetsEndIsNotABreak)
{
    client.setHalfClose(true);
    LoopbackListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    LoopbackPeer peer = acceptFrom(listener);
    peer.send(bytesOf("request"));
    peer.pump();
    peer.shutdownWrite();
    ASSERT_TRUE(waitFor([&] { return lastEventIs("ended"); }));
    EXPECT_EQ(events, (std::vector<std::string> { "connected", "data", "ended" }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "request");

    // Our direction carries on, and ends with our own shutdown.
    const std::vector<std::uint8_t> reply = patternBytes(3 << 20, 1);
    // 3 << 20 is 3145728 bytes, and the loop does not run before the shutdown below. The end of
    // stream must therefore wait behind whatever is still queued.
    client.send(reply);
    client.shutdownWrite();
    // Sent after our shutdown, so it must be dropped; the peer has to receive exactly `reply` and
    // nothing after it.
    client.send(bytesOf("too late"));
    ASSERT_TRUE(waitFor([&] {
        peer.pump();
        return peer.endOfStream;
    }));
    EXPECT_FALSE(peer.wasReset);
    EXPECT_EQ(peer.received, reply);
    EXPECT_TRUE(client.connected());
    peer.close();
    ASSERT_TRUE(waitFor([&] { return !events.empty() && events.back() == "ended"; }));
    EXPECT_EQ(events.back(), "ended");
    client.disconnect();
    // A disconnected connection may stay with the loop for a while; this waits until the loop
    // holds none.
    EXPECT_TRUE(waitFor([&] { return loop.lingeringConnections() == 0; }));
}

TEST_F(ClientTest, aHalfClosedConnectionIsGivenUpWhenIdle)
{
    constexpr auto kIdle = 300ms;
    struct Case {
        const char* what;
        bool peerEnds;
    };
    // Either side's end is enough to start the idle limit, so each is tried alone, with traffic in
    // the direction that is still open.
    for (const Case& c : { Case { "the target ended its input", true }, Case { "we shut down our side", false } }) {
        SCOPED_TRACE(c.what);
        events.clear();
        client.setHalfClose(true);
        client.setHalfCloseIdleTimeout(kIdle);
        LoopbackListener listener;
        ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
        LoopbackPeer peer = acceptFrom(listener);
        if (c.peerEnds) {
            peer.shutdownWrite();
            ASSERT_TRUE(waitFor([&] { return lastEventIs("ended"); }));
        } else {
            client.shutdownWrite();
        }
        // Bytes still moving keep it alive...
        const auto busyUntil = Clock::now() + 2 * kIdle;
        // Runs for 600ms, twice the idle limit, so a limit counted from the half-close instead of
        // from the last byte would break the connection in here.
        loop.runUntil(
            [&] {
                if (c.peerEnds) {
                    client.send(bytesOf("x"));
                } else {
                    peer.send(bytesOf("x"));
                }
                peer.pump();
                return Clock::now() >= busyUntil;
            },
            kWait);
        EXPECT_FALSE(lastEventIs("broken"));
        // ...and once they stop, the connection is given up.
        const auto quietSince = Clock::now();
        ASSERT_TRUE(waitFor([&] { return lastEventIs("broken"); }));
        // The last byte moved slightly before `quietSince` was taken, hence the 50ms of slack: at
        // least 250ms must pass.
        EXPECT_GE(Clock::now() - quietSince, kIdle - 50ms);
        // Giving up only reports the break; closing is still left to the owner's disconnect().
        EXPECT_TRUE(client.connected());
        client.disconnect();
    }
}

TEST_F(ClientTest, aNewConnectClosesTheOldConnectionQuietly)
{
    LoopbackListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    LoopbackPeer first = acceptFrom(listener);
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    LoopbackPeer second = acceptFrom(listener);
    first.send(bytesOf("to the old one"));
    second.send(bytesOf("new"));
    // The old peer must see its connection end, and only the three bytes of "new" may arrive, none
    // of the old peer's text.
    ASSERT_TRUE(waitFor([&] {
        first.pump();
        second.pump();
        return first.endOfStream && arrived.size() == 3;
    }));
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "new");
    // Two connects and no "broken" between them: replacing a connection is not reported as a
    // break.
    EXPECT_EQ(events, (std::vector<std::string> { "connected", "connected", "data" }));
}

TEST_F(ClientTest, aResetTargetIsABreakAndItsDroppedQueueCountsAsDrained)
{
    LoopbackListener listener;
    ASSERT_TRUE(connectAndWait(loop, client, "127.0.0.1", listener.port()));
    LoopbackPeer peer = acceptFrom(listener);
    client.setReading(false); // a paused connection hears of the reset all the same
    // 16 MiB, and the peer is never pumped, so the queue stays above the high-water mark.
    client.send(patternBytes(16 << 20, 3));
    EXPECT_GE(client.queuedBytes(), kSendQueueHighWater);
    peer.reset();
    ASSERT_TRUE(waitFor([&] { return lastEventIs("broken"); }));
    // "drained" comes before "broken": the queue is dropped and reported empty first, so a handler
    // waiting for room is not left waiting.
    EXPECT_EQ(events, (std::vector<std::string> { "connected", "drained", "broken" }));
    EXPECT_EQ(client.queuedBytes(), 0u);
    // The client has not disconnected yet, but after the break a send is discarded instead of
    // queued.
    client.send(patternBytes(100, 3));
    EXPECT_EQ(client.queuedBytes(), 0u);
    client.disconnect();
    // Checked without running the loop: after a reset nothing is left to deliver, so nothing
    // lingers.
    EXPECT_EQ(loop.lingeringConnections(), 0u);
}

TEST_F(ClientTest, copiesTakeTheTemplatesHandlersAndSettings)
{
    std::vector<std::string> seen;
    std::vector<const ClientComponent*> sources;
    // Only two handlers are set. A break would go unrecorded here, which the last part of the test
    // relies on.
    ClientComponent templ { loop,
        ClientHandlers {
            .connectFinished =
                [&](ClientComponent& c) {
                    // The address tells which component raised the event, as the copy's handlers
                    // write to the same vectors as the template's.
                    sources.push_back(&c);
                    seen.push_back(c.connected() ? "connected" : "failed");
                },
            .inputEnded = [&](ClientComponent&) { seen.push_back("ended"); },
        } };
    templ.setConnectTimeout(200ms);
    templ.setHalfClose(true);
    ClientComponent& copy = copyComponent(templ);
    copy.setTag("7");
    EXPECT_EQ(copy.tag(), "7");
    EXPECT_EQ(templ.tag(), "");
    EXPECT_FALSE(copy.connected());

    DeadTarget dead;
    const auto start = Clock::now();
    copy.connect("127.0.0.1", dead.port());
    ASSERT_TRUE(waitFor([&] { return !copy.connecting(); }));
    // Ending before kConnectTimeout shows that the copy took over the template's 200ms.
    EXPECT_LT(Clock::now() - start, kConnectTimeout);

    LoopbackListener listener;
    ASSERT_TRUE(connectAndWait(loop, copy, "127.0.0.1", listener.port()));
    LoopbackPeer peer = acceptFrom(listener);
    peer.shutdownWrite();
    // The third entry is the "ended" that half-close mode raises. Had the copy not taken that
    // setting, `seen` would stay at two and this wait would time out.
    ASSERT_TRUE(waitFor([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string> { "failed", "connected", "ended" }));
    // Both finished connects, the failed and the successful one, name the copy and not the
    // template.
    EXPECT_EQ(sources, (std::vector<const ClientComponent*> { &copy, &copy }));
}

} // namespace
