// Everyday exchanges through a small relay built on the components: each must
// come out as it would on a direct connection.
#include "net/socket_components.h"
#include "socket_mini_relay.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A relay, its target, a client connected through it, and the target's side
// of the relayed connection once accepted.
struct Exchange {
    explicit Exchange(bool halfClose = true)
        : relay(loop, target.port(), halfClose)
    {
        if (!listenOnSomePort(relay.server)) {
            throw std::runtime_error("relay listen");
        }
        client = LoopbackPeer::connectTo(static_cast<std::uint16_t>(relay.server.port()));
        loop.runUntil(
            [&] {
                sink = target.accept();
                return sink.has_value();
            },
            kWait);
        if (!sink) {
            throw std::runtime_error("nothing relayed");
        }
    }

    // Runs the loop and both peers until `done` holds.
    bool run(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
    {
        return loop.runUntil(
            [&] {
                client->pump();
                sink->pump();
                return done();
            },
            timeout);
    }

    EventLoop loop;
    LoopbackListener target;
    MiniRelay relay;
    std::optional<LoopbackPeer> client;
    std::optional<LoopbackPeer> sink;
};

TEST(RelayExchange, aClientThatHalfClosesGetsTheWholeReply)
{
    Exchange exchange;
    const std::vector<std::uint8_t> request = patternBytes(1000, 1);
    const std::vector<std::uint8_t> reply = patternBytes(100'000, 2);
    exchange.client->send(request);
    ASSERT_TRUE(exchange.run([&] { return exchange.client->unsent() == 0; }));
    exchange.client->shutdownWrite();

    // The target answers only once it has seen the end of the request.
    ASSERT_TRUE(exchange.run([&] { return exchange.sink->endOfStream; }));
    EXPECT_EQ(exchange.sink->received, request);
    EXPECT_FALSE(exchange.sink->wasReset);
    exchange.sink->send(reply);
    ASSERT_TRUE(exchange.run([&] { return exchange.sink->unsent() == 0; }));
    exchange.sink->close();

    ASSERT_TRUE(exchange.run([&] { return exchange.client->endOfStream; }));
    EXPECT_FALSE(exchange.client->wasReset);
    EXPECT_EQ(exchange.client->received, reply);
    ASSERT_TRUE(exchange.run([&] { return !exchange.relay.carrying() && exchange.loop.lingeringConnections() == 0; }));
    EXPECT_EQ(exchange.relay.clientsLeft, 1);
}

// However a relayed connection ends, both sides go, and the pair says why.
TEST(RelayExchange, thePairReportsHowEachRelayedConnectionEnded)
{
    using End = RelayedPairObserver::End;
    struct Case {
        const char* name;
        std::function<void(Exchange&)> end;
        End why;
    };
    const Case cases[] = {
        { "both sides end their sending",
            [](Exchange& e) {
                e.client->shutdownWrite();
                e.sink->shutdownWrite();
            },
            End::bothEnded },
        { "the client resets", [](Exchange& e) { e.client->reset(); }, End::clientGone },
        { "the target resets", [](Exchange& e) { e.sink->reset(); }, End::targetGone },
        { "the relay closes it", [](Exchange& e) { e.relay.close(); }, End::closed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        ASSERT_TRUE(exchange.run([&] { return exchange.relay.carrying() && !exchange.relay.outbound.connecting(); }));
        c.end(exchange);
        ASSERT_TRUE(exchange.run([&] { return !exchange.relay.carrying(); }));
        EXPECT_EQ(exchange.relay.lastEnd, c.why);
        EXPECT_EQ(exchange.relay.clientsLeft, 1);
        EXPECT_EQ(exchange.relay.server.connectionCount(), 0u);
        EXPECT_FALSE(exchange.relay.outbound.connected());
    }
}

TEST(RelayExchange, aTargetThatHalfClosesFirstStillGetsTheRequest)
{
    Exchange exchange;
    const std::vector<std::uint8_t> greeting = patternBytes(100'000, 3);
    const std::vector<std::uint8_t> request = patternBytes(100'000, 4);
    exchange.sink->send(greeting);
    ASSERT_TRUE(exchange.run([&] { return exchange.sink->unsent() == 0; }));
    exchange.sink->shutdownWrite();

    ASSERT_TRUE(exchange.run([&] { return exchange.client->endOfStream; }));
    EXPECT_EQ(exchange.client->received, greeting);
    EXPECT_TRUE(exchange.relay.carrying());
    exchange.client->send(request);
    ASSERT_TRUE(exchange.run([&] { return exchange.client->unsent() == 0; }));
    exchange.client->shutdownWrite();

    ASSERT_TRUE(exchange.run([&] { return exchange.sink->endOfStream; }));
    EXPECT_FALSE(exchange.sink->wasReset);
    EXPECT_EQ(exchange.sink->received, request);
    // Both directions have ended: the relay closes the pair.
    ASSERT_TRUE(exchange.run([&] { return !exchange.relay.carrying(); }));
    EXPECT_EQ(exchange.relay.server.connectionCount(), 0u);
    EXPECT_FALSE(exchange.relay.outbound.connected());
}

TEST(RelayExchange, aShortReplyAndTheTargetsEndReachTheClientWhileItsRequestsStillFlow)
{
    Exchange exchange;
    const std::vector<std::uint8_t> request = patternBytes(200, 5);
    const std::vector<std::uint8_t> reply = patternBytes(300, 6);
    const std::vector<std::uint8_t> more = patternBytes(50'000, 7);
    exchange.client->send(request);
    ASSERT_TRUE(exchange.run([&] { return exchange.sink->received.size() == request.size(); }));
    // The reply and the end behind it are read together, and go on together.
    exchange.sink->send(reply);
    exchange.sink->endAfterSending();
    ASSERT_TRUE(exchange.run([&] { return exchange.client->endOfStream; }));
    EXPECT_EQ(exchange.client->received, reply);
    EXPECT_FALSE(exchange.client->wasReset);

    // The target still reads what the client sends.
    exchange.client->send(more);
    exchange.client->endAfterSending();
    ASSERT_TRUE(exchange.run([&] { return exchange.sink->endOfStream; }));
    EXPECT_FALSE(exchange.sink->wasReset);
    std::vector<std::uint8_t> sent = request;
    sent.insert(sent.end(), more.begin(), more.end());
    EXPECT_EQ(exchange.sink->received, sent);
    ASSERT_TRUE(exchange.run([&] { return !exchange.relay.carrying(); }));
}

TEST(RelayExchange, aLongReplyAndCloseWhileTheClientUploadsArriveWhole)
{
    // Whether the relay passes the target's end on as a half-close or closes
    // the client at once, the reply must arrive whole, without a reset.
    for (const bool halfClose : { true, false }) {
        SCOPED_TRACE(halfClose ? "half-close" : "close at the target's end");
        Exchange exchange(halfClose);
        constexpr std::size_t kSize = 4 << 20;
        const std::vector<std::uint8_t> upload = patternBytes(kSize, 5);
        const std::vector<std::uint8_t> reply = patternBytes(kSize, 6);
        // The upload is paced at half the pace the client reads the reply,
        // so it is still under way when the reply ends. The target reads
        // nothing until its reply is out: when the target's end reaches the
        // relay, much of the reply still waits in the relay's queue and
        // kernel buffer while upload bytes keep arriving there.
        constexpr std::size_t kPiece = 16 * 1024;
        exchange.client->setReadLimit(2 * kPiece);
        exchange.sink->setReading(false);
        exchange.sink->send(reply);
        std::size_t uploaded = 0;
        bool targetShut = false;
        bool clientShut = false;
        ASSERT_TRUE(exchange.run(
            [&] {
                if (uploaded < kSize) {
                    exchange.client->send({ upload.begin() + static_cast<std::ptrdiff_t>(uploaded),
                        upload.begin() + static_cast<std::ptrdiff_t>(uploaded + kPiece) });
                    uploaded += kPiece;
                }
                // A well-behaved target reads on to the end before it closes.
                if (!targetShut && exchange.sink->unsent() == 0) {
                    exchange.sink->shutdownWrite();
                    exchange.sink->setReading(true);
                    targetShut = true;
                }
                if (uploaded == kSize && !clientShut && exchange.client->unsent() == 0) {
                    exchange.client->shutdownWrite();
                    clientShut = true;
                }
                if (exchange.sink->endOfStream) {
                    exchange.sink->close();
                }
                return exchange.client->endOfStream;
            },
            30s));
        EXPECT_FALSE(clientShut) << "the upload should outlast the reply";
        EXPECT_FALSE(exchange.client->wasReset);
        EXPECT_EQ(exchange.client->received.size(), kSize);
        EXPECT_EQ(digestOf(exchange.client->received), digestOf(reply));
        exchange.client->close();
        EXPECT_TRUE(exchange.run([&] { return exchange.loop.lingeringConnections() == 0; }));
    }
}

TEST(RelayExchange, aResetWhileBothEndsArePausedIsReportedAndFreesThePair)
{
    struct Case {
        const char* what;
        bool clientResets;
    };
    for (const Case& c : { Case { "the client resets", true }, Case { "the target resets", false } }) {
        SCOPED_TRACE(c.what);
        Exchange exchange;
        // Neither end reads while both send far more than the kernels and
        // the queues hold: the relay ends up not reading either side.
        exchange.client->setReading(false);
        exchange.sink->setReading(false);
        exchange.client->send(patternBytes(32 << 20, 7));
        exchange.sink->send(patternBytes(32 << 20, 8));
        ASSERT_TRUE(exchange.run([&] {
            return exchange.relay.largestOutboundQueue >= kSendQueueHighWater
                && exchange.relay.largestClientQueue >= kSendQueueHighWater;
        }));
        exchange.run([] { return false; }, 100ms);
        ASSERT_TRUE(exchange.relay.carrying());

        LoopbackPeer& resetter = c.clientResets ? *exchange.client : *exchange.sink;
        LoopbackPeer& survivor = c.clientResets ? *exchange.sink : *exchange.client;
        resetter.reset();
        ASSERT_TRUE(exchange.loop.runUntil([&] { return !exchange.relay.carrying(); }, kWait));
        EXPECT_EQ(exchange.relay.server.connectionCount(), 0u);
        EXPECT_FALSE(exchange.relay.outbound.connected());

        // The survivor's side was closed without loss: once it reads, it gets
        // what was queued for it and a clean end, and the relay lets go.
        survivor.setReading(true);
        ASSERT_TRUE(exchange.loop.runUntil(
            [&] {
                survivor.pump();
                return survivor.endOfStream;
            },
            kWait));
        EXPECT_FALSE(survivor.wasReset);
        survivor.close();
        EXPECT_TRUE(exchange.loop.runUntil([&] { return exchange.loop.lingeringConnections() == 0; }, kWait));
    }
}

TEST(RelayExchange, aTargetThatNeverAnswersHoldsUpNoOtherConnection)
{
    constexpr auto kTimeout = 1500ms;
    Exchange live;
    DeadTarget dead;
    MiniRelay stuck(live.loop, dead.port());
    stuck.outbound.setConnectTimeout(kTimeout);
    ASSERT_TRUE(listenOnSomePort(stuck.server));
    LoopbackPeer waiting = LoopbackPeer::connectTo(static_cast<std::uint16_t>(stuck.server.port()));
    ASSERT_TRUE(live.run([&] { return stuck.outbound.connecting(); }));
    const auto connectStart = Clock::now();

    // Round trips through the live pair while the other connect waits: the
    // loop answers each at once, and the connect is still under way after
    // all of them.
    constexpr int kRounds = 20;
    Clock::duration slowest {};
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<std::uint8_t> ping = patternBytes(100, static_cast<std::uint32_t>(round));
        const std::size_t before = live.client->received.size();
        const auto start = Clock::now();
        live.client->send(ping);
        ASSERT_TRUE(live.run([&] {
            if (live.sink->received.size() >= ping.size()) {
                live.sink->send(live.sink->received);
                live.sink->received.clear();
            }
            return live.client->received.size() == before + ping.size();
        }));
        slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_TRUE(stuck.outbound.connecting()) << "the round trips waited for the connect";
    RecordProperty("slowestRoundTripMicroseconds",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));

    // And the connect gives up after its timeout, closing its client.
    ASSERT_TRUE(live.loop.runUntil(
        [&] {
            waiting.pump();
            return stuck.connectsFailed == 1 && waiting.endOfStream;
        },
        kWait));
    EXPECT_GE(Clock::now() - connectStart, kTimeout - 100ms);
    EXPECT_EQ(stuck.server.connectionCount(), 0u);
}

TEST(RelayExchange, theProbeRunsOnAnotherThreadWhileTheLoopCarriesTraffic)
{
    Exchange exchange;
    DeadTarget dead;
    LoopbackListener open;
    constexpr std::size_t kSize = 16 << 20;
    exchange.client->send(patternBytes(kSize, 9));

    std::atomic<int> probesDone { 0 };
    std::atomic<bool> insideSlowProbe { false };
    std::vector<bool> answers(4);
    std::thread worker([&] {
        answers[0] = probeConnect("127.0.0.1", open.port());
        answers[1] = probeConnect("localhost", open.port());
        answers[2] = probeConnect("127.0.0.1", unusedLoopbackPort());
        insideSlowProbe = true;
        answers[3] = probeConnect("127.0.0.1", dead.port(), 500ms);
        insideSlowProbe = false;
        probesDone = 1;
    });
    std::size_t movedDuringSlowProbe = 0;
    std::size_t atSlowProbeStart = 0;
    bool sawSlowProbe = false;
    const bool finished = exchange.run(
        [&] {
            if (insideSlowProbe) {
                if (!sawSlowProbe) {
                    atSlowProbeStart = exchange.sink->received.size();
                    sawSlowProbe = true;
                }
                movedDuringSlowProbe = exchange.sink->received.size() - atSlowProbeStart;
            }
            return probesDone == 1 && exchange.sink->received.size() >= kSize;
        },
        30s);
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(answers, (std::vector<bool> { true, true, false, false }));
    EXPECT_TRUE(matchesPattern(exchange.sink->received, 9));
    if (sawSlowProbe) {
        EXPECT_GT(movedDuringSlowProbe, 0u) << "the loop kept relaying while the probe waited";
    }
}

} // namespace
