// The two components together: streams through a small relay, flow control,
// closes that deliver what was queued, and handlers that close things while
// the loop is dispatching.
#include "net/socket_components.h"
#include "net/socket_connection.h"
#include "socket_mini_relay.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool waitFor(EventLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
{
    return loop.runUntil(done, timeout);
}

// Connects `outbound` to the listener and answers the far end it accepted,
// or nothing when either step did not happen in time.
std::optional<LoopbackPeer> connectedPeer(EventLoop& loop, ClientComponent& outbound, LoopbackListener& listener)
{
    std::optional<LoopbackPeer> peer;
    if (connectAndWait(loop, outbound, "127.0.0.1", listener.port())) {
        waitFor(loop, [&] {
            peer = listener.accept();
            return peer.has_value();
        });
    }
    return peer;
}

// The connection the relay opens to the target, once the target accepts it.
std::optional<LoopbackPeer> acceptRelayed(EventLoop& loop, LoopbackListener& target)
{
    std::optional<LoopbackPeer> sink;
    waitFor(loop, [&] {
        sink = target.accept();
        return sink.has_value();
    });
    return sink;
}

void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

TEST(SocketComponents, streamsOfSeveralMegabytesPassBothWaysInOrder)
{
    EventLoop loop;
    std::string client;
    std::vector<std::uint8_t> atServer;
    std::vector<std::uint8_t> atClient;
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered = [&](ServerComponent& s) { client = s.currentClient(); },
            .dataArrived = [&](ServerComponent& s) { append(atServer, s.currentData()); },
        } };
    ClientComponent outbound { loop,
        ClientHandlers {
            .dataArrived = [&](ClientComponent& c) { append(atClient, c.currentData()); },
        } };
    ASSERT_TRUE(listenOnSomePort(server));
    ASSERT_TRUE(connectAndWait(loop, outbound, "127.0.0.1", server.port()));
    ASSERT_TRUE(waitFor(loop, [&] { return !client.empty(); }));

    constexpr std::size_t kSize = 6 << 20;
    const std::vector<std::uint8_t> up = patternBytes(kSize, 11);
    const std::vector<std::uint8_t> down = patternBytes(kSize, 12);
    // Handed over in uneven pieces, far faster than the kernel takes them.
    for (std::size_t at = 0; at < kSize;) {
        const std::size_t piece = std::min<std::size_t>(kSize - at, 1000 + at % 70000);
        outbound.send(std::span(up).subspan(at, piece));
        server.sendTo(client, std::span(down).subspan(at, piece));
        at += piece;
    }
    EXPECT_GT(outbound.queuedBytes() + server.queuedBytes(client), 0u);
    ASSERT_TRUE(waitFor(loop, [&] { return atServer.size() >= kSize && atClient.size() >= kSize; }));
    EXPECT_EQ(atServer.size(), kSize);
    EXPECT_EQ(atClient.size(), kSize);
    EXPECT_TRUE(matchesPattern(atServer, 11));
    EXPECT_TRUE(matchesPattern(atClient, 12));
}

TEST(SocketComponents, aRelayCarriesBothDirectionsThroughRawPeers)
{
    EventLoop loop;
    LoopbackListener target;
    MiniRelay relay(loop, target.port());
    ASSERT_TRUE(listenOnSomePort(relay.server));
    LoopbackPeer source = LoopbackPeer::connectTo(static_cast<std::uint16_t>(relay.server.port()));
    std::optional<LoopbackPeer> sink = acceptRelayed(loop, target);
    ASSERT_TRUE(sink.has_value());
    constexpr std::size_t kSize = 8 << 20;
    source.send(patternBytes(kSize, 21));
    sink->send(patternBytes(kSize, 22));
    ASSERT_TRUE(waitFor(loop, [&] {
        source.pump();
        sink->pump();
        return source.received.size() >= kSize && sink->received.size() >= kSize;
    }));
    EXPECT_TRUE(matchesPattern(sink->received, 21));
    EXPECT_TRUE(matchesPattern(source.received, 22));
    EXPECT_LE(relay.largestOutboundQueue, kSendQueueHighWater + kReadChunkSize);
    EXPECT_LE(relay.largestClientQueue, kSendQueueHighWater + kReadChunkSize);

    // The target's close reaches the source through the relay, and once the
    // source closes too the pair is gone.
    sink->close();
    ASSERT_TRUE(waitFor(loop, [&] {
        source.pump();
        return source.endOfStream;
    }));
    EXPECT_FALSE(source.wasReset);
    source.close();
    EXPECT_TRUE(waitFor(loop, [&] { return relay.server.connectionCount() == 0; }));
}

TEST(SocketComponents, aSlowReaderDoesNotGrowTheQueues)
{
    EventLoop loop;
    LoopbackListener target;
    MiniRelay relay(loop, target.port());
    ASSERT_TRUE(listenOnSomePort(relay.server));
    LoopbackPeer source = LoopbackPeer::connectTo(static_cast<std::uint16_t>(relay.server.port()));
    std::optional<LoopbackPeer> sink = acceptRelayed(loop, target);
    ASSERT_TRUE(sink.has_value());
    // More than every kernel buffer on the way can hold.
    constexpr std::size_t kSize = 64 << 20;
    source.send(patternBytes(kSize, 31));
    sink->setReading(false);
    loop.runUntil(
        [&] {
            source.pump();
            return false;
        },
        700ms);
    EXPECT_GT(source.unsent(), 0u) << "the source should be held back";
    EXPECT_LE(relay.largestOutboundQueue, kSendQueueHighWater + kReadChunkSize);

    // Once the reader wakes up, everything arrives, in order.
    sink->setReading(true);
    ASSERT_TRUE(waitFor(
        loop,
        [&] {
            source.pump();
            sink->pump();
            return sink->received.size() >= kSize;
        },
        60s));
    EXPECT_EQ(sink->received.size(), kSize);
    EXPECT_TRUE(matchesPattern(sink->received, 31));
    EXPECT_LE(relay.largestOutboundQueue, kSendQueueHighWater + kReadChunkSize);
}

// Each case opens one connection to a peer that is not reading, queues more
// than the kernel takes, closes its side in its own way, and only then lets
// the peer read.
struct CloseCase {
    const char* what;
    bool serverSide;
    std::function<void(
        ServerComponent&, std::unique_ptr<ClientComponent>&, const std::string& client, LoopbackPeer& peer)>
        close;
};

TEST(SocketComponents, queuedBytesAreDeliveredBeforeAClose)
{
    const std::vector<CloseCase> cases = {
        { "disconnectClient", true,
            [](ServerComponent& s, auto&, const std::string& c, LoopbackPeer&) { s.disconnectClient(c); } },
        { "server port closed, then disconnectClient", true,
            [](ServerComponent& s, auto&, const std::string& c, LoopbackPeer&) {
                s.setPort(0);
                s.disconnectClient(c);
            } },
        { "disconnectAllClients", true,
            [](ServerComponent& s, auto&, const std::string&, LoopbackPeer&) { s.disconnectAllClients(); } },
        { "the peer's end of stream", true,
            [](ServerComponent&, auto&, const std::string&, LoopbackPeer& peer) {
                peer.send(patternBytes(1 << 20, 42));
                peer.pump();
                peer.shutdownWrite();
            } },
        { "disconnect", false, [](ServerComponent&, auto& c, const std::string&, LoopbackPeer&) { c->disconnect(); } },
        { "connect elsewhere", false,
            [](ServerComponent&, auto& c, const std::string&, LoopbackPeer&) {
                c->connect("127.0.0.1", unusedLoopbackPort());
            } },
        { "component destroyed", false,
            [](ServerComponent&, auto& c, const std::string&, LoopbackPeer&) { c.reset(); } },
    };
    constexpr std::size_t kSize = 12 << 20;
    for (const CloseCase& test : cases) {
        SCOPED_TRACE(test.what);
        EventLoop loop;
        std::string client;
        int leftCount = 0;
        ServerComponent server { loop,
            ServerHandlers {
                .clientEntered = [&](ServerComponent& s) { client = s.currentClient(); },
                .clientLeft = [&](ServerComponent&) { ++leftCount; },
            } };
        auto outbound = std::make_unique<ClientComponent>(loop, ClientHandlers {});
        LoopbackListener listener;
        std::optional<LoopbackPeer> peer;
        if (test.serverSide) {
            ASSERT_TRUE(listenOnSomePort(server));
            peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
            ASSERT_TRUE(waitFor(loop, [&] { return !client.empty(); }));
            server.sendTo(client, patternBytes(kSize, 41));
            EXPECT_GT(server.queuedBytes(client), 0u);
        } else {
            peer = connectedPeer(loop, *outbound, listener);
            ASSERT_TRUE(peer.has_value());
            outbound->send(patternBytes(kSize, 41));
            EXPECT_GT(outbound->queuedBytes(), 0u);
        }
        peer->setReading(false);
        test.close(server, outbound, client, *peer);
        if (test.serverSide) {
            ASSERT_TRUE(waitFor(loop, [&] { return leftCount == 1; }));
            EXPECT_EQ(server.connectionCount(), 0u);
        }
        EXPECT_EQ(loop.lingeringConnections(), 1u);
        peer->setReading(true);
        ASSERT_TRUE(waitFor(loop, [&] {
            peer->pump();
            return peer->endOfStream;
        }));
        EXPECT_FALSE(peer->wasReset);
        EXPECT_EQ(peer->received.size(), kSize);
        EXPECT_TRUE(matchesPattern(peer->received, 41));
        // The closing side waits for the peer's end before it lets go.
        EXPECT_EQ(loop.lingeringConnections(), test.what == std::string("the peer's end of stream") ? 0u : 1u);
        peer->close();
        EXPECT_TRUE(waitFor(loop, [&] { return loop.lingeringConnections() == 0; }));
    }
}

TEST(SocketComponents, aSlowReaderIsNotCutOffWhileItKeepsReading)
{
    // Reading takes longer than the linger time, but never stops for long:
    // every byte arrives and nothing is reset.
    EventLoop loop;
    LoopbackListener listener;
    ClientComponent outbound { loop, ClientHandlers {} };
    std::optional<LoopbackPeer> peer = connectedPeer(loop, outbound, listener);
    ASSERT_TRUE(peer.has_value());
    const auto slowRead = kCloseLingerTime + 1500ms;
    constexpr auto kStep = 50ms;
    constexpr std::size_t kPerStep = 128 * 1024;
    const std::size_t size = kPerStep * static_cast<std::size_t>(slowRead / kStep);
    outbound.send(patternBytes(size, 52));
    outbound.disconnect();
    auto next = std::chrono::steady_clock::now();
    peer->setReadLimit(kPerStep);
    ASSERT_TRUE(waitFor(
        loop,
        [&] {
            if (std::chrono::steady_clock::now() >= next) {
                peer->pump();
                next += kStep;
            }
            return peer->endOfStream;
        },
        slowRead * 3));
    EXPECT_FALSE(peer->wasReset);
    EXPECT_EQ(peer->received.size(), size);
    EXPECT_TRUE(matchesPattern(peer->received, 52));
}

TEST(SocketComponents, aPeerThatNeverReadsIsCutOffAfterTheLingerTime)
{
    EventLoop loop;
    LoopbackListener listener;
    ClientComponent outbound { loop, ClientHandlers {} };
    std::optional<LoopbackPeer> peer = connectedPeer(loop, outbound, listener);
    ASSERT_TRUE(peer.has_value());
    outbound.send(patternBytes(12 << 20, 51));
    outbound.disconnect();
    ASSERT_EQ(loop.lingeringConnections(), 1u);

    // Driven as the window drives it: only when the descriptor is readable.
    // The linger deadline must make it readable by itself.
    const auto deadline = std::chrono::steady_clock::now() + kCloseLingerTime + 5s;
    while (loop.lingeringConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready { loop.descriptor(), POLLIN, 0 };
        if (::poll(&ready, 1, 100) > 0) {
            loop.dispatchReady();
        }
    }
    EXPECT_EQ(loop.lingeringConnections(), 0u);
    ASSERT_TRUE(waitFor(loop, [&] {
        peer->pump();
        return peer->endOfStream;
    }));
    EXPECT_TRUE(peer->wasReset);
}

TEST(SocketComponents, handlersMayCloseConnectionsWhoseEventsAreStillPending)
{
    EventLoop loop;
    std::vector<std::string> clients;
    std::vector<std::string> events;
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered = [&](ServerComponent& s) { clients.push_back(s.currentClient()); },
            .dataArrived =
                [&](ServerComponent& s) {
                    events.push_back("data " + s.currentClient());
                    // Close every connection, this one and those whose
                    // readiness sits later in the same batch.
                    for (const std::string& c : clients) {
                        s.disconnectClient(c);
                    }
                },
            .clientLeft = [&](ServerComponent& s) { events.push_back("left " + s.currentClient()); },
        } };
    ASSERT_TRUE(listenOnSomePort(server));
    std::vector<LoopbackPeer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port())));
    }
    ASSERT_TRUE(waitFor(loop, [&] { return clients.size() == 4; }));
    for (LoopbackPeer& peer : peers) {
        peer.send(bytesOf("x"));
        peer.pump();
    }
    ASSERT_TRUE(waitUntil([&] { return allDelivered(peers); })); // all four readable before the next batch
    ASSERT_TRUE(waitFor(loop, [&] { return server.connectionCount() == 0; }));
    loop.runUntil([] { return false; }, 50ms);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].substr(0, 5), "data ");
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("left"); }), 4);
}

TEST(SocketComponents, aHandlerMayCloseTheListenerWhileConnectionsWait)
{
    EventLoop loop;
    int entered = 0;
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered =
                [&](ServerComponent& s) {
                    ++entered;
                    s.setPort(0);
                },
        } };
    ASSERT_TRUE(listenOnSomePort(server));
    std::vector<LoopbackPeer> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port())));
    }
    ASSERT_TRUE(waitUntil([&] { return allConnected(peers); })); // all five wait to be accepted
    ASSERT_TRUE(waitFor(loop, [&] { return entered > 0; }));
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(entered, 1);
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(SocketComponents, aHandlerMayConnectAClientWhileDataWaits)
{
    // The relay connects its outbound from inside clientEntered; bytes the
    // client sent meanwhile are delivered afterwards, in order.
    EventLoop loop;
    LoopbackListener target;
    MiniRelay relay(loop, target.port());
    ASSERT_TRUE(listenOnSomePort(relay.server));
    LoopbackPeer source = LoopbackPeer::connectTo(static_cast<std::uint16_t>(relay.server.port()));
    source.send(bytesOf("early bytes"));
    source.pump();
    std::optional<LoopbackPeer> sink;
    ASSERT_TRUE(waitFor(loop, [&] {
        if (!sink) {
            sink = target.accept();
        }
        if (sink) {
            sink->pump();
        }
        return sink && sink->received.size() == 11;
    }));
    EXPECT_EQ(std::string(sink->received.begin(), sink->received.end()), "early bytes");
}

TEST(SocketComponents, runUntilFromInsideAHandlerAnswersAtOnce)
{
    EventLoop loop;
    bool answered = false;
    std::chrono::steady_clock::duration took {};
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered =
                [&](ServerComponent&) {
                    const auto start = std::chrono::steady_clock::now();
                    answered = loop.runUntil([] { return false; }, 30s);
                    took = std::chrono::steady_clock::now() - start;
                },
        } };
    ASSERT_TRUE(listenOnSomePort(server));
    LoopbackPeer peer = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(waitFor(loop, [&] { return server.connectionCount() == 1; }));
    EXPECT_FALSE(answered);
    EXPECT_LT(took, 10s);
}

// Lowers the soft open-files limit so that only `room` more descriptors fit.
bool leaveRoomFor(int room)
{
    const int lowestFree = dup(STDERR_FILENO);
    if (lowestFree < 0) {
        return false;
    }
    ::close(lowestFree);
    rlimit tight {};
    getrlimit(RLIMIT_NOFILE, &tight);
    tight.rlim_cur = static_cast<rlim_t>(lowestFree) + static_cast<rlim_t>(room);
    return setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

// Runs in a forked child: lowers the soft open-files limit so that accept
// fails, and counts how often the loop wakes meanwhile. Exit code 0 = fine.
int acceptWithoutDescriptors()
{
    alarm(30);
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    EventLoop loop;
    int entered = 0;
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered = [&](ServerComponent&) { ++entered; },
        } };
    if (!listenOnSomePort(server)) {
        return 10;
    }
    std::vector<LoopbackPeer> clients;
    const auto connectClients = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port())));
        }
    };

    // One ordinary accept, and one short shortage with the limit back
    // before the retry.
    connectClients(1);
    if (!loop.runUntil([&] { return entered == 1; }, 5s)) {
        return 17;
    }
    // A new connection is writable at once: that first event, queued when it
    // was registered, is dispatched here too.
    loop.dispatchReady();
    connectClients(3);
    if (!waitUntil([&] { return allConnected(clients); })) {
        return 18;
    }
    if (!leaveRoomFor(2)) {
        return 11;
    }
    loop.dispatchReady();
    setrlimit(RLIMIT_NOFILE, &saved);
    if (!loop.runUntil([&] { return entered == 4; }, 5s)) {
        return 12;
    }

    constexpr int kClients = 20;
    connectClients(kClients);
    if (!waitUntil([&] { return allConnected(clients); })) {
        return 19;
    }
    if (!leaveRoomFor(3)) {
        return 13;
    }
    int wakeups = 0;
    const auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready { loop.descriptor(), POLLIN, 0 };
        if (::poll(&ready, 1, 20) > 0) {
            ++wakeups;
            loop.dispatchReady();
        }
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    const int takenWhileShort = entered - 4;
    if (takenWhileShort < 1 || takenWhileShort >= kClients) {
        return 14;
    }
    // A spinning loop wakes tens of thousands of times in that time; a
    // resting listener about twice per retry delay.
    if (wakeups > 100) {
        return 15;
    }
    // With descriptors back, the waiting connections are taken.
    if (!loop.runUntil([&] { return entered == 4 + kClients; }, 5s)) {
        return 16;
    }
    return 0;
}

TEST(SocketComponents, runningOutOfDescriptorsOnAcceptNeitherCrashesNorSpins)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(acceptWithoutDescriptors());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketComponents, raisingTheOpenFileLimitReachesTheHardLimit)
{
    rlimit before {};
    getrlimit(RLIMIT_NOFILE, &before);
    raiseOpenFileLimit();
    rlimit after {};
    getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
}

// A client paired with an outbound: bulk bytes go through the kernel, each
// side hearing their counts (a small read makes the next one a copy, heard as
// data), and once the outbound goes the client's bytes are all data again.
TEST(SocketComponents, aForwardedPairRaisesCountsUntilOneSideCloses)
{
    EventLoop loop;
    std::string client;
    std::vector<std::uint8_t> atServer;
    std::size_t forwardedUp = 0;
    std::size_t forwardedDown = 0;
    ClientComponent* outboundOf = nullptr;
    ServerComponent server { loop,
        ServerHandlers {
            .clientEntered = [&](ServerComponent& s) { client = s.currentClient(); },
            .dataArrived =
                [&](ServerComponent& s) {
                    append(atServer, s.currentData());
                    outboundOf->send(s.currentData());
                },
            .dataForwarded = [&](ServerComponent& s) { forwardedUp += s.forwardedBytes(); },
        } };
    std::size_t copiedDown = 0;
    ClientComponent outbound { loop,
        ClientHandlers {
            .dataArrived =
                [&](ClientComponent& c) {
                    copiedDown += c.currentData().size();
                    server.sendTo(client, c.currentData());
                },
            .dataForwarded = [&](ClientComponent& c) { forwardedDown += c.forwardedBytes(); },
        } };
    outboundOf = &outbound;
    LoopbackListener target;
    ASSERT_TRUE(listenOnSomePort(server));
    ASSERT_TRUE(connectAndWait(loop, outbound, "127.0.0.1", target.port()));
    std::optional<LoopbackPeer> far = acceptRelayed(loop, target);
    ASSERT_TRUE(far.has_value());
    LoopbackPeer near = LoopbackPeer::connectTo(static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(waitFor(loop, [&] { return !client.empty(); }));
    server.connection(*parseClientText(client))->pairWith(outbound.connection());

    constexpr std::size_t kSize = 3 << 20;
    near.send(patternBytes(kSize, 21));
    far->send(patternBytes(kSize, 22));
    ASSERT_TRUE(waitFor(loop, [&] {
        near.pump();
        far->pump();
        return far->received.size() >= kSize && near.received.size() >= kSize;
    }));
    EXPECT_TRUE(matchesPattern(far->received, 21));
    EXPECT_TRUE(matchesPattern(near.received, 22));
    EXPECT_EQ(forwardedUp + atServer.size(), kSize);
    EXPECT_EQ(forwardedDown + copiedDown, kSize);
    EXPECT_GT(forwardedUp, kSize / 2);
    EXPECT_GT(forwardedDown, kSize / 2);
    EXPECT_EQ(loop.splicedBytes(), forwardedUp + forwardedDown);
    EXPECT_EQ(loop.splicePipesInUse(), 0u);

    outbound.disconnect();
    const std::size_t before = atServer.size();
    near.send(bytesOf("after"));
    ASSERT_TRUE(waitFor(loop, [&] {
        near.pump();
        return atServer.size() >= before + 5;
    }));
    EXPECT_EQ(std::string(atServer.begin() + static_cast<std::ptrdiff_t>(before), atServer.end()), "after");
    EXPECT_EQ(forwardedUp + before, kSize);
}

} // namespace
