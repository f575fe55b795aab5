// Mappings of both families on real sockets on ::1 and 127.0.0.x: targets
// that stand for several addresses are raced, the address that answered is
// tried first the next time, and IPv6 clients (and IPv4 clients of a
// dual-stack listener) are named, counted and limited by their addresses.
#include "relay_on_sockets.h"

#include "relay/mapping_connections.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// "both.test" stands for ::1 and 127.0.0.1, the IPv6 one first, as a
// system that prefers IPv6 answers; nothing else resolves. No name server
// is asked.
NameResolver& testNames()
{
    static NameResolver resolver { NameResolver::Options { .lookUp = [](const std::string& host) -> IpAddresses {
        if (host == "both.test")
            return { kIpv6Loopback, kIpv4Loopback };
        return {};
    } } };
    return resolver;
}

class DualStackRelayTest : public RelayOnSockets, public ::testing::WithParamInterface<std::size_t> {
protected:
    DualStackRelayTest()
        : RelayOnSockets(GetParam(), kSplicePipeLimit, testNames())
    {
    }

    void SetUp() override
    {
        if (!haveIpv6Loopback())
            GTEST_SKIP() << kNoIpv6Loopback;
        RelayOnSockets::SetUp();
    }

    // A mapping to `outputAddress`:`port` that listens on `inputAddresses`
    // (as the listener control would for its input address).
    std::int32_t addMappingOn(const std::vector<const char*>& inputAddresses, const std::string& outputAddress,
        std::uint16_t port, const std::string& limit = "")
    {
        const std::int32_t position = addMapping(std::to_string(port), limit, outputAddress);
        std::vector<IpAddress> addresses;
        for (const char* address : inputAddresses)
            addresses.push_back(ipAddressOf(address));
        ServerComponent& server = *mapping(position).server;
        for (int attempt = 0; attempt < 20; ++attempt) {
            server.setPort(0);
            server.setListenAddresses(addresses);
            server.setPort(unusedLoopbackPort());
            if (server.listening())
                break;
        }
        if (!server.listening())
            throw std::runtime_error("no port to listen on");
        mapping(position).inputAddress = inputAddresses.front();
        mapping(position).inputPort = std::to_string(server.port());
        return position;
    }

    std::uint16_t inputPort(std::int32_t position)
    {
        return static_cast<std::uint16_t>(mapping(position).server->port());
    }

    // A client of the mapping at `position` over `address` (::1 or 127.0.0.1).
    LoopbackPeer& connectOver(std::int32_t position, const char* address)
    {
        return m_peers.emplace_back(LoopbackPeer::connectTo(inputPort(position), address));
    }

    // Bytes both ways through a client of `position` that reached `target`.
    void expectRelayed(std::int32_t position, const char* over, LoopbackListener& target)
    {
        LoopbackPeer& client = connectOver(position, over);
        LoopbackPeer& far = acceptTarget(target);
        client.send(bytesOf("ping"));
        far.send(bytesOf("pong"));
        ASSERT_TRUE(waitFor([&] { return far.received.size() == 4 && client.received.size() == 4; }));
        EXPECT_EQ(client.received, bytesOf("pong"));
        EXPECT_EQ(far.received, bytesOf("ping"));
    }

    // Waits until every client of the mapping at `position` is gone.
    bool idle(std::int32_t position)
    {
        return waitFor([&] { return mapping(position).currentConnections == 0 && allLinksFree(); });
    }
};

// A dev server on "localhost" listens on ::1 alone, or on 127.0.0.1 alone: a
// mapping to localhost, or to a name that stands for both, reaches either,
// and no failure is counted.
TEST_P(DualStackRelayTest, localhostReachesAServerOnEitherLoopbackAlone)
{
    for (const char* listenOn : { "::1", "127.0.0.1" }) {
        for (const char* outputAddress : { "localhost", "both.test" }) {
            SCOPED_TRACE(std::string(outputAddress) + " served on " + listenOn);
            LoopbackListener target(listenOn, unusedLoopbackPort());
            ASSERT_TRUE(target.ok());
            const std::int32_t position = addMappingOn({ "127.0.0.1" }, outputAddress, target.port());
            expectRelayed(position, "127.0.0.1", target);
            EXPECT_EQ(mapping(position).failedConnects, 0);
            EXPECT_EQ(mapping(position).totalConnections, 1);
            EXPECT_FALSE(m_relay.lastConnectFailure(position).has_value());
        }
    }
}

// The ::1 attempt hangs (a full accept queue: its handshake goes
// unanswered): 127.0.0.1 joins the race after the attempt delay and wins,
// long before the connect timeout that a lone attempt at ::1 would run
// into. The next client goes to 127.0.0.1 first, and makes no other attempt.
TEST_P(DualStackRelayTest, aHangingIpv6AttemptIsOvertakenAndTheAnswerIsTriedFirstNextTime)
{
    const std::uint16_t port = unusedLoopbackPort();
    auto hanging = std::make_unique<DeadTarget>(port, "::1");
    ASSERT_EQ(hanging->port(), port);
    LoopbackListener target("127.0.0.1", port);
    ASSERT_TRUE(target.ok());
    const std::int32_t position = addMappingOn({ "127.0.0.1" }, "localhost", port);

    expectRelayed(position, "127.0.0.1", target);
    EXPECT_EQ(mapping(position).failedConnects, 0);
    EXPECT_EQ(mapping(position).totalConnections, 1);

    // Now ::1 would answer at once, but 127.0.0.1 answered last: it is tried
    // first, and wins before ::1's turn comes.
    hanging.reset();
    LoopbackListener ipv6("::1", port);
    ASSERT_TRUE(ipv6.ok());
    for (int client = 2; client <= 3; ++client) {
        expectRelayed(position, "127.0.0.1", target);
        settle(2 * kNextAttemptDelay);
        EXPECT_LT(ipv6.acceptOne(), 0) << "client " << client << " also tried ::1";
    }
    EXPECT_EQ(mapping(position).totalConnections, 3);
    EXPECT_EQ(mapping(position).failedConnects, 0);
}

// Every address refuses: one failure for the client, however many addresses
// were tried, with the reason and the address tried last.
TEST_P(DualStackRelayTest, everyAddressFailingCountsOneFailure)
{
    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    for (const char* outputAddress : { "localhost", "both.test" }) {
        SCOPED_TRACE(outputAddress);
        const std::int32_t position = addMappingOn({ "127.0.0.1" }, outputAddress, refusing);
        LoopbackPeer& client = connectOver(position, "127.0.0.1");
        ASSERT_TRUE(waitFor([&] { return client.endOfStream && mapping(position).failedConnects == 1; }));
        ASSERT_TRUE(idle(position));
        settle(2 * kNextAttemptDelay);
        EXPECT_EQ(mapping(position).failedConnects, 1);
        EXPECT_EQ(mapping(position).totalConnections, 1);
        EXPECT_EQ(cell(position, kColumnFailedConnects), "1");
        const auto last = m_relay.lastConnectFailure(position);
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->failure.problem, ConnectProblem::refused);
        EXPECT_EQ(last->failure.tried, peerAt("127.0.0.1", refusing));
        EXPECT_EQ(last->outputAddress, outputAddress);
    }
}

// Input addresses of IPv6, and their clients: "::1" takes IPv6 clients
// only, "::" both families in one socket, "localhost" both loopbacks.
TEST_P(DualStackRelayTest, ipv6InputAddressesRelayTheirClients)
{
    LoopbackListener target("::1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    struct Case {
        std::vector<const char*> listen;
        bool overIpv6;
        bool overIpv4;
    };
    const Case cases[] = {
        { { "::1" }, true, false },
        { { "::" }, true, true },
        { { "::1", "127.0.0.1" }, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen.front());
        const std::int32_t position = addMappingOn(c.listen, "::1", target.port());
        if (c.overIpv6)
            expectRelayed(position, "::1", target);
        if (c.overIpv4)
            expectRelayed(position, "127.0.0.1", target);
        else
            EXPECT_FALSE(acceptsConnections("127.0.0.1", inputPort(position)));
        EXPECT_EQ(mapping(position).totalConnections, (c.overIpv6 ? 1 : 0) + (c.overIpv4 ? 1 : 0));
    }
}

// The client texts of the links: an IPv6 client in brackets, an IPv4 client
// of "::" as the IPv4 client it is.
TEST_P(DualStackRelayTest, clientsAreNamedByTheirAddressOfEitherFamily)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::int32_t position = addMappingOn({ "::" }, "127.0.0.1", target.port());
    for (const char* over : { "::1", "127.0.0.1" }) {
        SCOPED_TRACE(over);
        LoopbackPeer& client = connectOver(position, over);
        acceptTarget(target);
        const std::string expected = (over[0] == ':' ? "[::1]:" : "127.0.0.1:") + std::to_string(client.localPort());
        ASSERT_EQ(client.clientText(), expected);
        ASSERT_TRUE(waitFor([&] {
            const auto link = linkOf(client);
            return link && !link->connecting;
        })) << "no link named "
            << expected;
    }
}

// The connections of a mapping as the window lists them: each client and
// the target address that answered, in their texts of either family.
TEST_P(DualStackRelayTest, theConnectionsListNamesClientsAndTargetsOfEitherFamily)
{
    LoopbackListener target("::1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::int32_t position = addMappingOn({ "::" }, "localhost", target.port());
    std::vector<std::string> clients;
    for (const char* over : { "::1", "127.0.0.1" }) {
        LoopbackPeer& client = connectOver(position, over);
        acceptTarget(target);
        ASSERT_TRUE(waitFor([&] {
            const auto link = linkOf(client);
            return link && !link->connecting;
        }));
        clients.push_back(client.clientText());
    }
    MappingConnections connections { m_relay, [this](std::function<void()> task) { m_loop.post(std::move(task)); } };
    std::optional<std::vector<ConnectionView>> views;
    connections.collect(*mapping(position).server, [&](std::vector<ConnectionView> answer) { views = answer; });
    ASSERT_TRUE(waitFor([&] { return views.has_value(); }));
    ASSERT_EQ(views->size(), 2u);
    for (std::size_t n = 0; n < views->size(); ++n) {
        EXPECT_EQ((*views)[n].client, clients[n]);
        EXPECT_EQ((*views)[n].target, "[::1]:" + std::to_string(target.port()));
    }
}

// The same-IP limit of ::1 clients, and of IPv4 clients of "::", which count
// as the IPv4 address they are: also against a mapping on "0.0.0.0".
TEST_P(DualStackRelayTest, theLimitHoldsIpv6ClientsAndMappedClientsByTheirAddress)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::int32_t dual = addMappingOn({ "::" }, "127.0.0.1", target.port(), "2");
    const std::int32_t ipv4 = addMappingOn({ "0.0.0.0" }, "127.0.0.1", target.port(), "2");
    for (const char* over : { "::1", "127.0.0.1" }) {
        SCOPED_TRACE(over);
        const std::int32_t rejected = mapping(dual).rejectedConnections;
        connectOver(dual, over);
        acceptTarget(target);
        connectOver(dual, over);
        acceptTarget(target);
        LoopbackPeer& third = connectOver(dual, over);
        ASSERT_TRUE(waitFor([&] { return third.endOfStream && mapping(dual).rejectedConnections == rejected + 1; }));
    }
    EXPECT_EQ(mapping(dual).currentConnections, 4);
    // The two mapped clients hold 127.0.0.1's two: the IPv4-only mapping
    // refuses it, and takes 127.0.0.2.
    LoopbackPeer& refused = m_peers.emplace_back(inputPort(ipv4), "127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return refused.endOfStream && mapping(ipv4).rejectedConnections == 1; }));
    m_peers.emplace_back(inputPort(ipv4), "127.0.0.2");
    acceptTarget(target);
    ASSERT_TRUE(waitFor([&] { return mapping(ipv4).currentConnections == 1; }));
    EXPECT_EQ(cell(dual, kColumnRejectedConnections), "2");
    EXPECT_EQ(cell(ipv4, kColumnRejectedConnections), "1");
}

INSTANTIATE_TEST_SUITE_P(Loops, DualStackRelayTest, ::testing::ValuesIn(kLoopCounts),
    [](const auto& info) { return loopsName(info.param); });

} // namespace
