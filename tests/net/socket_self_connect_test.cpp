// Outbound connects that reach their own socket: no peer, so a failed
// connect, for the client component as for the probe.
#include "net/probe_connect.h"
#include "net/socket_components.h"
#include "net/socket_connector.h"
#include "net/socket_self_connect.h"
#include "testing/component_waits.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class OutboundHook {
public:
    explicit OutboundHook(OutboundSocketHook hook) { setOutboundSocketHook(hook); }
    ~OutboundHook() { setOutboundSocketHook(nullptr); }
    OutboundHook(const OutboundHook&) = delete;
    OutboundHook& operator=(const OutboundHook&) = delete;
};

// A blocking socket connected to 127.0.0.1:`port` from `local` (0: any), or -1.
int connectFrom(std::uint16_t local, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local != 0) {
        bindToTarget(fd, peerKeyOf(loopbackAddress(local)));
    }
    const sockaddr_in target = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SelfConnect, aSocketConnectedToItsOwnPortIsToldFromOneWithAPeer)
{
    const std::uint16_t free = unusedLoopbackPort();
    const int own = connectFrom(free, free);
    ASSERT_GE(own, 0) << "the kernel refused a simultaneous open onto itself";
    EXPECT_TRUE(connectedToItself(own, peerKeyOf(loopbackAddress(free))));
    ::close(own);

    LoopbackListener listener;
    const int other = connectFrom(0, listener.port());
    ASSERT_GE(other, 0);
    EXPECT_FALSE(connectedToItself(other, peerKeyOf(loopbackAddress(listener.port()))));
    ::close(other);
}

TEST(SelfConnect, aClientConnectingOntoItselfFailsAsIfRefused)
{
    EventLoop loop;
    std::vector<std::string> events;
    ClientComponent client { loop,
        ClientHandlers {
            .dataArrived = [&](ClientComponent&) { events.push_back("data"); },
            .connectionBroken = [&](ClientComponent&) { events.push_back("broken"); },
            .connectFinished = [&](ClientComponent& c) { events.push_back(c.connected() ? "connected" : "failed"); },
        } };
    const std::uint64_t refusedBefore = selfConnectsRefused();
    const std::uint16_t free = unusedLoopbackPort();
    const std::size_t descriptors = openDescriptors();
    {
        OutboundHook hook(bindToTarget);
        EXPECT_FALSE(connectAndWait(loop, client, "127.0.0.1", free));
    }
    EXPECT_EQ(events, std::vector<std::string> { "failed" });
    EXPECT_EQ(selfConnectsRefused(), refusedBefore + 1);
    EXPECT_FALSE(client.connected());
    // The socket went with the failure.
    EXPECT_EQ(openDescriptors(), descriptors);
}

} // namespace
