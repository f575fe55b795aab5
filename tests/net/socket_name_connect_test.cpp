// Connects to host names through a resolver of the tests' own, which answers
// a few names at once or holds a lookup until the test lets it go.
#include "net/socket_components.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// "target.test" is 127.0.0.1; "held.test" is too, once released; every
// other name is unknown. The lookup keeps what it shares with the test alive:
// a resolver thread may still be in it after the test has gone.
class TestNames {
public:
    NameResolver::Options options() const
    {
        return NameResolver::Options { .lookUp = [shared = m_shared](const std::string& host) -> IpAddresses {
            if (host == "held.test") {
                std::unique_lock lock(shared->mutex);
                ++shared->held;
                shared->changed.notify_all();
                shared->changed.wait(lock, [&] { return shared->released; });
            } else if (host != "target.test") {
                return {};
            }
            return { kIpv4Loopback };
        } };
    }

    bool waitUntilHeld(int count)
    {
        std::unique_lock lock(m_shared->mutex);
        return m_shared->changed.wait_for(lock, kWait, [&] { return m_shared->held >= count; });
    }
    void release()
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->released = true;
        m_shared->changed.notify_all();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

class NameConnectTest : public ::testing::Test {
protected:
    ~NameConnectTest() override { m_names.release(); }

    ClientHandlers recording()
    {
        return ClientHandlers {
            .connectFinished
            = [this](ClientComponent& c) { m_events.push_back(c.connected() ? "connected" : "failed"); },
        };
    }

    TestNames m_names;
    NameResolver m_resolver { m_names.options() };
    EventLoop m_loop { kSplicePipeLimit, m_resolver };
    LoopbackListener m_listener;
    std::vector<std::string> m_events;
};

TEST_F(NameConnectTest, aNameConnectsToItsAddressAndAnUnknownOneFails)
{
    ClientComponent client { m_loop, recording() };
    EXPECT_TRUE(connectAndWait(m_loop, client, "target.test", m_listener.port()));
    EXPECT_FALSE(connectAndWait(m_loop, client, "unknown.test", m_listener.port()));
    EXPECT_EQ(m_events, (std::vector<std::string> { "connected", "failed" }));
}

// A connect given up while its lookup runs hears nothing, not even once the
// lookup comes back with an address.
TEST_F(NameConnectTest, aLookupStillRunningWhenItsConnectIsGivenUpIsNotHeard)
{
    auto client = std::make_unique<ClientComponent>(m_loop, recording());
    client->connect("held.test", m_listener.port());
    ASSERT_TRUE(m_names.waitUntilHeld(1));
    EXPECT_EQ(m_resolver.running(), 1u);
    client->disconnect();
    EXPECT_EQ(m_resolver.running(), 0u);
    // Once cancelled, its answer is dropped by the resolver itself and never
    // reaches the loop; a connect after it is heard as usual.
    m_names.release();
    ClientComponent other { m_loop, recording() };
    EXPECT_TRUE(connectAndWait(m_loop, other, "held.test", m_listener.port()));
    EXPECT_EQ(m_events, (std::vector<std::string> { "connected" }));
}

// Several loops on threads of their own share one resolver, as the relay's
// loops do: every connect to a name gets its own answer.
TEST_F(NameConnectTest, loopsOnSeveralThreadsShareOneResolver)
{
    constexpr int kLoops = 4;
    constexpr int kConnects = 50;
    std::atomic<int> connected = 0;
    std::atomic<int> finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoops; ++t) {
        threads.emplace_back([&] {
            EventLoop loop(kSplicePipeLimit, m_resolver);
            ClientComponent client { loop, ClientHandlers {} };
            for (int i = 0; i < kConnects; ++i) {
                if (connectAndWait(loop, client, "target.test", m_listener.port())) {
                    ++connected;
                }
                client.disconnect();
            }
            ++finished;
        });
    }
    // Their connections are accepted and closed here, so that the backlog
    // never fills.
    while (finished < kLoops) {
        if (!m_listener.accept()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(connected, kLoops * kConnects);
    EXPECT_EQ(m_resolver.queued(), 0u);
}

} // namespace
