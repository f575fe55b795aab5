// The splice path after the process ran out of descriptors: the pipes come
// back once descriptors do, and relayed bytes go through the kernel again.
#include "net/socket_components.h"
#include "net/socket_connection.h"
#include "net/socket_pipe_pool.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lowers the soft open-files limit so that no descriptor is left; the limit
// comes back when it goes, whatever the test found.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = dup(STDERR_FILENO);
        ::close(lowestFree);
        rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_lowered = lowestFree > 0 && setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoDescriptorsLeft() { end(); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    bool lowered() const { return m_lowered; }
    void end()
    {
        if (m_lowered) {
            setrlimit(RLIMIT_NOFILE, &m_saved);
            m_lowered = false;
        }
    }

private:
    rlimit m_saved {};
    bool m_lowered = false;
};

TEST(PipePoolRecovery, aPipeThatCouldNotBeMadeIsMadeOnceDescriptorsAreBack)
{
    PipePool pool(4);
    NoDescriptorsLeft shortage;
    ASSERT_TRUE(shortage.lowered());
    // Nothing of the pool's was out when it ran short: still not for good.
    EXPECT_EQ(pool.take(), 0u);
    EXPECT_EQ(pool.take(), 0u);
    shortage.end();
    EXPECT_FALSE(pool.disabled());

    std::uint32_t slot = 0;
    const auto until = Clock::now() + 5s;
    while ((slot = pool.take()) == 0 && Clock::now() < until) {
        usleep(1000);
    }
    ASSERT_NE(slot, 0u) << "no pipe after the shortage ended";
    EXPECT_EQ(pool.inUse(), 1u);
    // A made pipe starts the back-off over: the next one is made at once.
    EXPECT_NE(pool.take(), 0u);
}

// A client forwarded to an outbound, as the relay pairs them: bulk bytes from
// the client go through the kernel to the target wherever a pipe can be had,
// and are handed over as data where none can.
class ForwardedPair {
public:
    explicit ForwardedPair(EventLoop& loop)
        : m_loop(loop)
    {
        if (!listenOnSomePort(m_server) || !connectAndWait(m_loop, m_outbound, "127.0.0.1", m_target.port())
            || !m_loop.runUntil([&] { return (m_far = m_target.accept()).has_value(); }, kWait)) {
            throw std::runtime_error("no pair");
        }
        m_near = LoopbackPeer::connectTo(static_cast<std::uint16_t>(m_server.port()));
        if (!m_loop.runUntil([&] { return !m_client.empty(); }, kWait)) {
            throw std::runtime_error("the client never entered");
        }
        m_server.connection(*parseClientText(m_client))->pairWith(m_outbound.connection());
    }

    void sendChunk()
    {
        const auto chunk = patternBytes(kChunk, ++m_seed);
        m_sent.insert(m_sent.end(), chunk.begin(), chunk.end());
        m_near->send(chunk);
    }
    bool allArrived()
    {
        m_near->pump();
        m_far->pump();
        return m_far->received.size() >= m_sent.size();
    }
    bool arrivedWhole() const { return digestOf(m_far->received) == digestOf(m_sent); }

private:
    static constexpr std::size_t kChunk = std::size_t { 1 } << 20;

    EventLoop& m_loop;
    std::string m_client;
    ClientComponent m_outbound { m_loop, ClientHandlers {} };
    ServerComponent m_server { m_loop,
        ServerHandlers {
            .clientEntered = [this](ServerComponent& s) { m_client = s.currentClient(); },
            .dataArrived = [this](ServerComponent& s) { m_outbound.send(s.currentData()); },
        } };
    LoopbackListener m_target;
    std::optional<LoopbackPeer> m_far;
    std::optional<LoopbackPeer> m_near;
    std::vector<std::uint8_t> m_sent;
    std::uint32_t m_seed = 0;
};

TEST(PipePoolRecovery, aForwardedPairSplicesAgainAfterDescriptorsRanOut)
{
    {
        // The sanitizers' type checks need a pipe the first time they meet a
        // type at a call, which they cannot have once the descriptors are
        // gone: let them meet the copy path first, on a loop without pipes.
        EventLoop copying(0);
        ForwardedPair pair(copying);
        pair.sendChunk();
        ASSERT_TRUE(copying.runUntil([&] { return pair.allArrived(); }, kWait));
    }

    EventLoop loop;
    ForwardedPair pair(loop);
    {
        // Every socket is open already; only the pipes are missing.
        NoDescriptorsLeft shortage;
        ASSERT_TRUE(shortage.lowered());
        pair.sendChunk();
        ASSERT_TRUE(loop.runUntil([&] { return pair.allArrived(); }, kWait));
        EXPECT_EQ(loop.splicedBytes(), 0u) << "a pipe was made without a descriptor";
    }

    // With descriptors back, bytes keep coming until the pool's next try.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            if (pair.allArrived()) {
                pair.sendChunk();
            }
            return loop.splicedBytes() > 0;
        },
        kWait));
    ASSERT_TRUE(loop.runUntil([&] { return pair.allArrived(); }, kWait));
    EXPECT_TRUE(pair.arrivedWhole());
}

} // namespace
