// Several socket loops, each on its own thread: tasks handed to them, work
// run on all of them, and one listening socket shared by all.
#include "net/server_component.h"
#include "net/socket_listen.h"
#include "net/socket_loops.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

template <typename Done> bool waitUntil(Done done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SocketLoops, tasksPostedFromManyThreadsRunOnTheLoopInTheOrderEachPosted)
{
    SocketLoops loops(2);
    constexpr int kThreads = 4;
    constexpr int kTasks = 5000;
    // Touched only on loop 0's thread.
    std::vector<int> lastSeen(kThreads, -1);
    std::atomic<int> outOfOrder { 0 };
    std::atomic<int> ran { 0 };
    std::atomic<bool> offThread { false };
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i)
                loops.loop(0).post([&, t, i] {
                    if (lastSeen[t] != i - 1)
                        ++outOfOrder;
                    lastSeen[t] = i;
                    if (std::this_thread::get_id() == caller || loops.currentLoop() != 0u)
                        offThread = true;
                    ++ran;
                });
        });
    for (std::thread& poster : posters)
        poster.join();
    ASSERT_TRUE(waitUntil([&] { return ran.load() == kThreads * kTasks; }));
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_FALSE(offThread.load());
}

TEST(SocketLoops, runOnEachRunsOnEveryLoopsOwnThreadAndWaitsForAll)
{
    SocketLoops loops(4);
    std::vector<std::thread::id> threads(loops.size());
    std::vector<int> finished(loops.size(), 0);
    loops.runOnEach([&](std::size_t index) {
        // The slowest loop still finishes before runOnEach returns.
        if (index == 3)
            std::this_thread::sleep_for(50ms);
        threads[index] = std::this_thread::get_id();
        finished[index] = 1;
    });
    EXPECT_EQ(finished, std::vector<int>(loops.size(), 1));
    const std::set<std::thread::id> distinct(threads.begin(), threads.end());
    EXPECT_EQ(distinct.size(), loops.size());
    EXPECT_FALSE(distinct.contains(std::this_thread::get_id()));
    EXPECT_FALSE(loops.currentLoop().has_value());
}

TEST(SocketLoops, theDefaultCountIsTheCpusThisProcessMayUse)
{
    const std::size_t count = defaultRelayThreads();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, static_cast<std::size_t>(std::thread::hardware_concurrency()));
}

// Accepted connections of one listener shared by four loops are dealt out in
// turn over all of them, each exactly once, whichever loop the kernel woke.
TEST(SocketLoops, aSharedListenerDealsConnectionsOutOverEveryLoop)
{
    constexpr std::size_t kLoops = 4;
    constexpr int kClients = 200;
    SocketLoops loops(kLoops);
    std::vector<std::atomic<int>> entered(kLoops);
    std::vector<std::unique_ptr<ServerComponent>> servers(kLoops);
    loops.runOnEach([&](std::size_t index) {
        ServerHandlers handlers;
        handlers.clientEntered = [&entered, index](ServerComponent&) { ++entered[index]; };
        servers[index] = std::make_unique<ServerComponent>(loops.loop(index), std::move(handlers));
    });
    std::shared_ptr<ListenDescriptor> listener = ListenDescriptor::open(kEveryIpv4Address, 0);
    ASSERT_NE(listener, nullptr);
    const std::uint16_t port = listener->port();
    listener->reserveTakers(kLoops);
    loops.runOnEach([&](std::size_t index) { servers[index]->takeTurnsFrom(listener, index); });
    loops.runOnEach([&](std::size_t index) { servers[index]->acceptFrom({ listener }); });

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectedLoopbackSocket(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    auto total = [&] {
        int sum = 0;
        for (auto& count : entered)
            sum += count.load();
        return sum;
    };
    ASSERT_TRUE(waitUntil([&] { return total() == kClients; })) << total();
    for (std::size_t i = 0; i < kLoops; ++i)
        EXPECT_EQ(entered[i].load(), kClients / static_cast<int>(kLoops)) << "loop " << i;

    // Once every loop has let go, the port is free again at once.
    loops.runOnEach([&](std::size_t index) { servers[index]->acceptFrom({}); });
    listener.reset();
    LoopbackListener again("0.0.0.0", port, 16, true);
    EXPECT_TRUE(again.ok());
    loops.runOnEach([&](std::size_t index) { servers[index].reset(); });
    for (int fd : clients)
        ::close(fd);
}

// A front component on the window's loop opens the listener (so it answers
// listening() at once) and hands it on; the spread learns of every change.
TEST(SocketLoops, aSpreadServerListensAndHandsItsListenerOn)
{
    EventLoop window;
    std::vector<bool> handed;
    ServerComponent front(window, ServerHandlers {});
    front.setListenerSpread(
        [&](ServerComponent& server, const std::vector<std::shared_ptr<ListenDescriptor>>& listeners) {
            EXPECT_EQ(&server, &front);
            handed.push_back(!listeners.empty());
        });
    const std::uint16_t port = unusedLoopbackPort();
    front.setPort(port);
    EXPECT_TRUE(front.listening());
    // Another program cannot take the port meanwhile.
    EXPECT_FALSE(LoopbackListener("0.0.0.0", port).ok());
    front.setPort(0);
    EXPECT_FALSE(front.listening());
    EXPECT_EQ(handed, (std::vector<bool> { true, false }));
    EXPECT_TRUE(LoopbackListener("0.0.0.0", port).ok());
}

} // namespace
