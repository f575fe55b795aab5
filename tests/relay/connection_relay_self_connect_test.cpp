// A target port with nothing listening that the kernel hands the relay's
// outbound socket as its own local port: the connect completes onto itself.
// The relay must see a failed connect, never a standing pair that echoes the
// client's bytes back.
#include "net/socket_connector.h"
#include "relay_on_sockets.h"
#include "testing/loopback_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnectionRelaySelfConnectTest : public RelayOnSockets, public ::testing::WithParamInterface<std::size_t> {
protected:
    ConnectionRelaySelfConnectTest()
        : RelayOnSockets(GetParam())
    {
    }

    // Whatever a test left set, the next one starts without it.
    void TearDown() override { setOutboundSocketHook(nullptr); }

    // A client that sends at once and must be closed unanswered, its
    // failure counted as a refused connect's is. Nothing stays taken.
    void expectFailedConnect(std::int32_t position, std::int64_t tried, const char* fromAddress = "127.0.0.1")
    {
        LoopbackPeer& client = connectClient(position, fromAddress);
        client.send(bytesOf("echo?"));
        ASSERT_TRUE(waitFor([&] { return client.endOfStream && allLinksFree(); }));
        ASSERT_TRUE(client.received.empty()) << "a standing pair echoed the client";
        ASSERT_EQ(mapping(position).currentConnections, 0);
        ASSERT_EQ(mapping(position).totalConnections, tried);
        ASSERT_EQ(mapping(position).failedConnects, tried);
        ASSERT_EQ(cell(position, kColumnFailedConnects), textFromInt(static_cast<std::int32_t>(tried)));
    }
};

TEST_P(ConnectionRelaySelfConnectTest, anOutboundSocketGivenTheTargetsPortFailsTheConnect)
{
    const std::int32_t position = addMapping(std::to_string(unusedLoopbackPort()));
    const std::uint64_t before = selfConnectsRefused();
    setOutboundSocketHook(bindToTarget);
    expectFailedConnect(position, 1);
    EXPECT_EQ(selfConnectsRefused(), before + 1);
    EXPECT_EQ(cell(position, kColumnCurrentConnections), "0");
    EXPECT_EQ(cell(position, kColumnTotalConnections), "1");
}

// The kernel's range of local ports for outgoing connections.
std::pair<int, int> ephemeralPorts()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    int high = 60999;
    range >> low >> high;
    return { low, high };
}

// A port of that range that nobody listens on (a connect to it is refused)
// and that the kernel may hand a connect: it hands connects even ports first
// (binds get the odd ones).
// A port the kernel picks for 127.0.0.1 (so one of its ephemeral range):
// this test wants exactly what the other tests avoid.
std::uint16_t ephemeralLoopbackPort()
{
    LoopbackListener probe;
    return probe.ok() ? probe.port() : 0;
}

std::uint16_t freeEphemeralEvenPort()
{
    const auto [low, high] = ephemeralPorts();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(ephemeralLoopbackPort() & ~1);
        if (port < low || port > high) {
            continue;
        }
        const int answered = connectedLoopbackSocket(port);
        if (answered < 0) {
            return port;
        }
        ::close(answered);
    }
    return 0;
}

TEST_P(ConnectionRelaySelfConnectTest, hammeringAPortNobodyListensOnNeverStandsAPair)
{
    const std::uint16_t port = freeEphemeralEvenPort();
    ASSERT_NE(port, 0);
    const std::int32_t position = addMapping(std::to_string(port));
    // The kernel walks the range two ports a connect, so within about one
    // pass of its even ports it gives the target's own (connects of other
    // programs meanwhile can move the walk on); bounded in count and time.
    const auto [low, high] = ephemeralPorts();
    const std::int64_t maxTries = 2 * (high - low + 1);
    const auto until = Clock::now() + 60s;
    const char* const fromAddresses[] = { "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5" };
    const std::uint64_t before = selfConnectsRefused();
    std::int64_t tried = 0;
    while (selfConnectsRefused() == before && tried < maxTries && Clock::now() < until) {
        ++tried;
        // Clients from several addresses, so their own ports never run short.
        expectFailedConnect(position, tried, fromAddresses[tried % 4]);
        if (HasFatalFailure()) {
            return;
        }
        m_peers.clear();
    }
    // A few more once it happened: the next connects are plain refusals.
    for (int more = 0; more < 10; ++more) {
        ++tried;
        expectFailedConnect(position, tried);
        if (HasFatalFailure()) {
            return;
        }
        m_peers.clear();
    }
    RecordProperty("connects", static_cast<int>(tried));
    if (selfConnectsRefused() == before) {
        GTEST_SKIP() << "the kernel never gave the target's port in " << tried << " connects";
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, ConnectionRelaySelfConnectTest, ::testing::ValuesIn(kLoopCounts),
    [](const auto& info) { return loopsName(info.param); });

} // namespace
