// The relay on four socket loops at once: what the loops share (the
// same-IP limit, the counters, the mapping's settings) stays exact, and
// Delete, Modify, exit and a shortage of descriptors reach every loop.
#include "relay_on_sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

constexpr std::size_t kLoops = 4;

class RelayLoopsTest : public RelayOnSockets {
protected:
    RelayLoopsTest()
        : RelayOnSockets(kLoops)
    {
    }

    // How many of the links in use each loop holds.
    std::vector<int> linksInUsePerLoop()
    {
        std::vector<int> count(loops());
        for (const LinkView& link : links())
            count[link.loop] += link.free ? 0 : 1;
        return count;
    }

    // `count` pairs of the mapping at `position`, each streaming a few
    // hundred kilobytes both ways; dealt out in turn, so every loop has some.
    std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> busyPairs(
        std::int32_t position, LoopbackListener& target, int count)
    {
        std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> pairs;
        for (int n = 0; n < count; ++n) {
            pairs.push_back(relayedPair(position, target));
            pairs.back().first->send(randomBytes(300000, static_cast<std::uint32_t>(100 + n)));
            pairs.back().second->send(randomBytes(200000, static_cast<std::uint32_t>(200 + n)));
        }
        return pairs;
    }
};

// 200 clients of one address arrive together and are accepted by four loops
// at once: exactly the limit's five are relayed, and every other one is
// refused and counted.
TEST_F(RelayLoopsTest, theLimitHoldsExactlyForOneAddressAcceptedOnEveryLoop)
{
    constexpr int kClients = 200;
    constexpr int kLimit = 5;
    LoopbackListener target("127.0.0.1", 0, 256);
    const std::int32_t position = addMapping(target, std::to_string(kLimit));
    std::vector<LoopbackPeer*> clients;
    for (int n = 0; n < kClients; ++n)
        clients.push_back(&connectClient(position, "127.0.0.7"));
    int relayed = 0;
    ASSERT_TRUE(waitFor([&] {
        while (target.acceptOne() >= 0)
            ++relayed;
        return mapping(position).totalConnections + mapping(position).rejectedConnections == kClients;
    }));
    settle(100ms);
    while (target.acceptOne() >= 0)
        ++relayed;
    EXPECT_EQ(relayed, kLimit);
    EXPECT_EQ(mapping(position).totalConnections, kLimit);
    EXPECT_EQ(mapping(position).currentConnections, kLimit);
    EXPECT_EQ(mapping(position).rejectedConnections, kClients - kLimit);
    EXPECT_EQ(cell(position, kColumnRejectedConnections), textFromInt(kClients - kLimit));
    int refused = 0;
    ASSERT_TRUE(waitFor([&] {
        refused = 0;
        for (LoopbackPeer* client : clients)
            refused += client->endOfStream ? 1 : 0;
        return refused == kClients - kLimit;
    }));
    // The clients were dealt out to every loop.
    EXPECT_EQ(acceptedBy(mapping(position).server), static_cast<std::size_t>(kLimit));
}

// Many short exchanges from several threads at once, over every loop: the
// counters end as exact totals, bytes to the byte, and nothing stays counted
// as current.
TEST_F(RelayLoopsTest, countersAreExactAfterTensOfThousandsOfConnections)
{
    constexpr int kThreads = 4;
    const int perThread = kUnderThreadSanitizer ? 500 : 5000;
    constexpr std::size_t kRequest = 100;
    constexpr std::size_t kReply = 57;

    const int targetFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Below the ephemeral range: the exchanges below leave thousands of
    // connections in TIME_WAIT, which can fill the range on a busy machine.
    at.sin_port = htons(unusedLoopbackPort());
    ASSERT_EQ(::bind(targetFd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(targetFd, 1024), 0);
    socklen_t length = sizeof at;
    ::getsockname(targetFd, reinterpret_cast<sockaddr*>(&at), &length);
    const std::int32_t position = addMapping(std::to_string(ntohs(at.sin_port)));
    const std::uint16_t input = static_cast<std::uint16_t>(mapping(position).server->port());

    std::atomic<int> served { 0 };
    std::atomic<int> answered { 0 };
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // A target: reads the whole request, answers, closes.
        threads.emplace_back([&] {
            const std::vector<char> reply(kReply, 'r');
            while (!stop) {
                const int fd = ::accept4(targetFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                boundBlockingWaits(fd);
                if (readToEnd(fd).size() == kRequest && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == kReply)
                    ++served;
                ::close(fd);
            }
        });
        // A client: sends its request, ends it, reads the whole answer.
        threads.emplace_back([&] {
            const std::vector<char> request(kRequest, 'q');
            for (int n = 0; n < perThread; ++n) {
                const int fd = connectedLoopbackSocket(input);
                if (fd < 0)
                    continue;
                boundBlockingWaits(fd);
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == kRequest && ::shutdown(fd, SHUT_WR) == 0
                    && readToEnd(fd).size() == kReply)
                    ++answered;
                ::close(fd);
            }
        });
    }
    const int total = kThreads * perThread;
    const bool done = waitFor([&] { return answered == total && mapping(position).currentConnections == 0; }, 60s);
    stop = true;
    ::shutdown(targetFd, SHUT_RDWR);
    for (std::thread& thread : threads)
        thread.join();
    ::close(targetFd);
    ASSERT_TRUE(done) << answered << " of " << total;
    EXPECT_EQ(served.load(), total);
    EXPECT_EQ(mapping(position).totalConnections, total);
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(mapping(position).rejectedConnections, 0);
    EXPECT_EQ(mapping(position).failedConnects, 0);
    EXPECT_EQ(mapping(position).bytesFromClients, static_cast<std::int64_t>(total * kRequest));
    EXPECT_EQ(mapping(position).bytesFromTargets, static_cast<std::int64_t>(total * kReply));
    EXPECT_EQ(cell(position, kColumnTotalConnections), textFromInt(total));
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    // Every loop carried its share.
    std::set<std::size_t> used;
    for (const LinkView& link : links())
        used.insert(link.loop);
    EXPECT_EQ(used.size(), kLoops);
}

// A Modify while every loop carries the mapping's pairs: they go on to the
// old target, new connections go to the new one at once. Then a Delete
// closes every pair on every loop and frees their links and their counts.
TEST_F(RelayLoopsTest, modifyAndDeleteReachEveryLoopWhileItCarriesTraffic)
{
    LoopbackListener before;
    LoopbackListener after;
    const std::int32_t position = addMapping(before, "100");
    auto pairs = busyPairs(position, before, 2 * static_cast<int>(kLoops));
    EXPECT_EQ(linksInUsePerLoop(), std::vector<int>(kLoops, 2));

    // Modify: the record holds the new output, the relay learns it.
    mapping(position).outputPort = std::to_string(after.port());
    m_relay.mappingChanged(position);
    for (std::size_t n = 0; n < kLoops; ++n) {
        LoopbackPeer& client = connectClient(position);
        LoopbackPeer& far = acceptTarget(after);
        client.send(bytesOf("to the new target"));
        ASSERT_TRUE(waitFor([&] { return far.received.size() >= 17; }));
    }
    // The old pairs still flow, whole.
    ASSERT_TRUE(waitFor([&] {
        for (auto& [client, far] : pairs)
            if (far->received.size() < 300000 || client->received.size() < 200000)
                return false;
        return true;
    }));
    for (auto& [client, far] : pairs) {
        client->send(randomBytes(kMiB, 300));
        far->send(randomBytes(kMiB, 301));
    }

    // Delete while those megabytes are on their way.
    ServerComponent* removed = mapping(position).server;
    removed->setPort(0);
    m_relay.closeMappingConnections(position);
    m_mappings.removeAt(position);
    m_list.deleteRow(position - 1);
    ASSERT_TRUE(waitFor([&] {
        for (auto& [client, far] : pairs)
            if (!client->endOfStream || !far->endOfStream)
                return false;
        return true;
    }));
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    EXPECT_EQ(acceptedBy(removed), 0u);
    // Its clients no longer count toward anyone's limit.
    LoopbackListener next;
    const std::int32_t other = addMapping(next, "1");
    relayedPair(other, next);
    EXPECT_EQ(mapping(other).rejectedConnections, 0);
}

// Ending the relay while every loop is busy: it returns, and every peer
// learns that its connection ended.
TEST(RelayLoopsExitTest, exitWithTrafficOnEveryLoopEndsEveryConnection)
{
    EventLoop window;
    MappingTable table;
    MemoryMappingList list;
    LoopbackListener target;
    std::deque<LoopbackPeer> peers;
    auto relay = std::make_unique<RelayLoops>(
        table, list, kLoops, [&window](std::function<void()> task) { window.post(std::move(task)); });
    auto templateServer = std::make_unique<ServerComponent>(window, ServerHandlers {});
    templateServer->setListenerSpread(relay->listenerSpread());
    MappingRecord record;
    record.outputAddress = "127.0.0.1";
    record.outputPort = std::to_string(target.port());
    record.server = &copyComponent(*templateServer);
    record.server->setTag("1");
    table.append(record);
    list.insertRow("m1");
    for (int attempt = 0; attempt < 20 && !record.server->listening(); ++attempt)
        record.server->setPort(unusedLoopbackPort());
    ASSERT_TRUE(record.server->listening());

    auto pump = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            for (LoopbackPeer& peer : peers)
                peer.pump();
            if (done())
                return true;
            window.runUntil([] { return false; }, 1ms);
        }
        return false;
    };
    std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> pairs;
    for (std::size_t n = 0; n < 2 * kLoops; ++n) {
        LoopbackPeer& client = peers.emplace_back(static_cast<std::uint16_t>(record.server->port()), "127.0.0.1");
        int fd = -1;
        ASSERT_TRUE(pump([&] { return (fd = target.acceptOne()) >= 0; }));
        LoopbackPeer& far = peers.emplace_back(fd);
        client.send(randomBytes(8 * kMiB, static_cast<std::uint32_t>(n)));
        far.send(randomBytes(8 * kMiB, static_cast<std::uint32_t>(n + 50)));
        pairs.emplace_back(&client, &far);
    }
    ASSERT_TRUE(pump([&] {
        for (auto& [client, far] : pairs)
            if (client->received.empty() || far->received.empty())
                return false;
        return true;
    }));

    // As the program ends: the window with the mappings' servers, then the relay.
    templateServer.reset();
    relay.reset();
    EXPECT_TRUE(pump([&] {
        for (auto& [client, far] : pairs)
            if (!client->endOfStream || !far->endOfStream)
                return false;
        return true;
    }));
}

// With the process out of descriptors, the loop that is woken for a new
// client cannot accept it and rests its watch instead of spinning; the pairs
// every loop already carries go on, and the client is relayed once
// descriptors are free again.
TEST_F(RelayLoopsTest, aShortageOfDescriptorsStopsNoLoopAndPassesWithoutSpinning)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> pairs;
    for (std::size_t n = 0; n < kLoops; ++n)
        pairs.push_back(relayedPair(position, target));
    EXPECT_EQ(linksInUsePerLoop(), std::vector<int>(kLoops, 1));
    // Every pair carries bytes before the shortage, and through it.
    auto pingPong = [&](std::size_t received) {
        for (auto& [client, far] : pairs) {
            client->send(bytesOf("ping"));
            far->send(bytesOf("pong"));
        }
        return waitFor(
            [&] {
                for (auto& [client, far] : pairs)
                    if (far->received.size() < received || client->received.size() < received)
                        return false;
                return true;
            },
            5s);
    };
    ASSERT_TRUE(pingPong(4));

    // Made now, connected once the descriptors are gone.
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(late, 0);
    std::vector<int> filler;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    // A low soft limit, so that filling it takes few descriptors.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(openDescriptors() + 64));
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(mapping(position).server->port()));
    const int connected = ::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS);

    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    // Every loop still relays its pair both ways.
    ASSERT_TRUE(pingPong(8));
    settle(500ms);
    rusage during {};
    getrusage(RUSAGE_SELF, &during);
    const auto cpuMicros = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec
            + usage.ru_stime.tv_usec;
    };
    // A loop spinning on its ready listener would burn all of the half second.
    EXPECT_LT(cpuMicros(during) - cpuMicros(before), 400'000);
    EXPECT_EQ(mapping(position).totalConnections, static_cast<std::int32_t>(kLoops));

    for (int fd : filler)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    LoopbackPeer& far = acceptTarget(target);
    EXPECT_EQ(mapping(position).totalConnections, static_cast<std::int32_t>(kLoops) + 1);
    const char hello[] = "late";
    ASSERT_EQ(::send(late, hello, 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(waitFor([&] { return far.received.size() >= 4; }));
    ::close(late);
}

// Idle clients on a target that accepts and never answers take the process
// past its open-files limit while a pair on every loop carries bytes: the
// listener rests, outbound sockets and pipes cannot be had, and afterwards
// every one of those clients was counted once (relayed, or relayed with a
// failed connect) and nothing is left current.
TEST_F(RelayLoopsTest, idleClientsPastTheDescriptorLimitAreEachCountedOnceWhilePairsGoOn)
{
    LoopbackListener echoing;
    const std::int32_t busy = addMapping(echoing);
    LoopbackListener mute("127.0.0.1", 0, 1024);
    const std::int32_t idle = addMapping(mute);
    std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> pairs;
    for (std::size_t n = 0; n < kLoops; ++n)
        pairs.push_back(relayedPair(busy, echoing));
    ASSERT_EQ(linksInUsePerLoop(), std::vector<int>(kLoops, 1));
    std::uint32_t rounds = 0;
    auto exchange = [&] {
        ++rounds;
        for (auto& [client, far] : pairs) {
            client->send(patternBytes(64 * 1024, rounds));
            far->send(patternBytes(64 * 1024, rounds + 1));
        }
        return waitFor(
            [&] {
                for (auto& [client, far] : pairs)
                    if (far->received.size() < rounds * 64 * 1024 || client->received.size() < rounds * 64 * 1024)
                        return false;
                return true;
            },
            10s);
    };
    ASSERT_TRUE(exchange());

    // Made before the limit comes down; they connect once it has.
    constexpr int kIdle = 300;
    std::vector<int> clients;
    for (int n = 0; n < kIdle; ++n) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_GE(clients.back(), 0);
    }
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(openDescriptors() + 48));
    setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(mapping(idle).server->port()));
    for (const int client : clients) {
        const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS);
    }
    // Short of descriptors now: every pair still carries bytes both ways.
    ASSERT_TRUE(waitFor([&] { return mapping(idle).totalConnections > 0; }));
    settle(300ms);
    EXPECT_LT(mapping(idle).totalConnections, kIdle) << "the limit never bit";
    ASSERT_TRUE(exchange());

    setrlimit(RLIMIT_NOFILE, &saved);
    // Reset: a client's orderly end would be passed on to a target that
    // never ends its side, and the pair would wait for the idle timeout.
    for (const int client : clients) {
        const linger hard { 1, 0 };
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client);
    }
    ASSERT_TRUE(waitFor([&] {
        return mapping(idle).totalConnections == kIdle && mapping(idle).currentConnections == 0;
    })) << mapping(idle).totalConnections
        << " counted, " << mapping(idle).currentConnections << " current";
    EXPECT_EQ(mapping(idle).rejectedConnections, 0);
    EXPECT_LE(mapping(idle).failedConnects, kIdle);
    EXPECT_EQ(mapping(busy).failedConnects, 0);
    ASSERT_TRUE(exchange());
    // Whole and in order, both ways, through all of it.
    std::vector<std::uint8_t> up;
    std::vector<std::uint8_t> down;
    for (std::uint32_t round = 1; round <= rounds; ++round) {
        const std::vector<std::uint8_t> sent = patternBytes(64 * 1024, round);
        const std::vector<std::uint8_t> answered = patternBytes(64 * 1024, round + 1);
        up.insert(up.end(), sent.begin(), sent.end());
        down.insert(down.end(), answered.begin(), answered.end());
    }
    for (auto& [client, far] : pairs) {
        EXPECT_EQ(far->received, up);
        EXPECT_EQ(client->received, down);
    }
}

} // namespace
