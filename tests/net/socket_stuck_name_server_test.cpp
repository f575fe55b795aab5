// Connects and probes while the name server hangs: only targets that are
// names wait, each no longer than its connect timeout; dotted addresses and
// localhost connect at once.
#include "net/probe_connect.h"
#include "net/socket_components.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/stuck_name_server.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StuckNameServerTest : public ::testing::Test {
protected:
    // A client whose connect outcome is written down with its time.
    struct Client {
        std::unique_ptr<ClientComponent> component;
        Clock::time_point started;
        std::optional<Clock::time_point> finished;
        bool connected = false;
    };

    Client& connect(const std::string& address, std::int32_t port, std::chrono::milliseconds timeout)
    {
        auto& client = m_clients.emplace_back(std::make_unique<Client>());
        Client* self = client.get();
        client->component = std::make_unique<ClientComponent>(m_loop,
            ClientHandlers {
                .connectFinished =
                    [self](ClientComponent& c) {
                        self->finished = Clock::now();
                        self->connected = c.connected();
                    },
            });
        client->component->setConnectTimeout(timeout);
        client->started = Clock::now();
        client->component->connect(address, port);
        return *client;
    }

    bool waitFor(const std::function<bool()>& done) { return m_loop.runUntil(done, kWait); }

    StuckNameServer m_server;
    NameResolver m_resolver { m_server.resolverOptions() };
    EventLoop m_loop { kSplicePipeLimit, m_resolver };
    LoopbackListener m_listener;
    std::vector<std::unique_ptr<Client>> m_clients;
};

TEST_F(StuckNameServerTest, namesFailAtTheirConnectTimeoutWhileLocalhostAndDottedConnectAtOnce)
{
    constexpr auto kTimeout = 400ms;
    // More names than the resolver has threads: some are stuck in a lookup,
    // the rest wait their turn.
    std::vector<Client*> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back(&connect("name" + std::to_string(i) + ".test", m_listener.port(), kTimeout));
    }
    Client& local = connect("localhost", m_listener.port(), kTimeout);
    Client& dotted = connect("127.0.0.1", m_listener.port(), kTimeout);
    ASSERT_TRUE(waitFor([&] { return local.finished && dotted.finished; }));
    EXPECT_TRUE(local.connected);
    EXPECT_TRUE(dotted.connected);
    for (const Client* name : names) {
        EXPECT_FALSE(name->finished) << "a name finished before localhost connected";
    }

    ASSERT_TRUE(waitFor([&] {
        return std::all_of(names.begin(), names.end(), [](const Client* c) { return c->finished.has_value(); });
    }));
    for (const Client* name : names) {
        EXPECT_FALSE(name->connected);
        const auto took = *name->finished - name->started;
        EXPECT_GE(took, kTimeout - 5ms);
        EXPECT_LT(took, kTimeout + 600ms);
    }
    EXPECT_GT(m_server.takeQueries(), 0);
    EXPECT_EQ(m_resolver.queued(), 0u);
    EXPECT_EQ(m_resolver.running(), 0u);
}

// Clients of a name target that leave during their lookups take them out of
// the queue: later connects to localhost are not held up by them, and later
// names wait only for their own timeout.
TEST_F(StuckNameServerTest, connectsGivenUpLeaveNothingQueuedBehind)
{
    std::vector<Client*> leaving;
    for (int i = 0; i < 20; ++i) {
        leaving.push_back(&connect("leaving" + std::to_string(i) + ".test", m_listener.port(), 3s));
    }
    m_loop.runUntil([] { return false; }, 100ms);
    EXPECT_GT(m_resolver.queued(), 0u);
    for (Client* client : leaving) {
        client->component->disconnect();
    }
    EXPECT_EQ(m_resolver.queued(), 0u);
    EXPECT_EQ(m_resolver.running(), 0u);

    constexpr auto kTimeout = 300ms;
    Client& name = connect("later.test", m_listener.port(), kTimeout);
    Client& local = connect("localhost", m_listener.port(), kTimeout);
    ASSERT_TRUE(waitFor([&] { return local.finished.has_value(); }));
    EXPECT_TRUE(local.connected);
    EXPECT_FALSE(name.finished);
    ASSERT_TRUE(waitFor([&] { return name.finished.has_value(); }));
    EXPECT_FALSE(name.connected);
    EXPECT_LT(*name.finished - name.started, kTimeout + 600ms);
    for (const Client* client : leaving) {
        EXPECT_FALSE(client->finished) << "a client that left heard of its connect";
    }
}

// The probe waits for a name no longer than its
// timeout, and probes localhost at once while names are stuck.
TEST_F(StuckNameServerTest, theProbeWaitsForANameOnlyUntilItsTimeout)
{
    constexpr auto kTimeout = 300ms;
    const auto start = Clock::now();
    EXPECT_FALSE(probeConnect("probed.test", m_listener.port(), kTimeout, m_resolver));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kTimeout - 5ms);
    EXPECT_LT(took, kTimeout + 600ms);
    EXPECT_TRUE(probeConnect("localhost", m_listener.port(), kTimeout, m_resolver));
    EXPECT_TRUE(probeConnect("127.0.0.1", m_listener.port(), kTimeout, m_resolver));
    EXPECT_EQ(m_resolver.queued(), 0u);
}

} // namespace
