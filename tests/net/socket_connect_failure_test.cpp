// Why a connect failed and why a listen failed, as the socket layer sorts
// what the kernel said, on real sockets: the words come later, in the window.
#include "net/listen_failure.h"
#include "net/port_owner.h"
#include "net/socket_components.h"
#include "net/socket_connector.h"
#include "testing/component_waits.h"
#include "testing/forked_child.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

PeerKey loopbackPeer(std::uint16_t port)
{
    return peerKeyOf(loopbackAddress(port));
}

class ConnectFailureTest : public ::testing::Test {
protected:
    void TearDown() override { setOutboundSocketHook(nullptr); }

    // "known.test" is 127.0.0.1; every other name is unknown.
    NameResolver m_resolver { NameResolver::Options { .lookUp = [](const std::string& host) -> IpAddresses {
        if (host != "known.test")
            return {};
        return { kIpv4Loopback };
    } } };
    EventLoop m_loop { kSplicePipeLimit, m_resolver };
};

TEST_F(ConnectFailureTest, eachFailedConnectSaysWhyAndWhereItWent)
{
    DeadTarget dead(unusedLoopbackPort());
    ASSERT_NE(dead.port(), 0);
    LoopbackListener listening("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(listening.ok());
    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    const std::uint16_t selfJoined = unusedLoopbackPort();
    struct Case {
        const char* what;
        GbkText address;
        std::int32_t port;
        std::function<void()> before;
        ConnectProblem problem;
        int error;
        PeerKey tried;
    };
    std::vector<Case> cases = {
        { "refused", "127.0.0.1", refusing, {}, ConnectProblem::refused, ECONNREFUSED, loopbackPeer(refusing) },
        { "a full accept queue", "127.0.0.1", dead.port(), {}, ConnectProblem::timedOut, 0, loopbackPeer(dead.port()) },
        { "itself", "127.0.0.1", selfJoined, [] { setOutboundSocketHook(bindToTarget); }, ConnectProblem::selfConnect,
            0, loopbackPeer(selfJoined) },
        { "an unknown name", "unknown.test", listening.port(), {}, ConnectProblem::unresolved, 0, {} },
        { "no address at all", "fe80::1%nosuchinterface", listening.port(), {}, ConnectProblem::unresolved, 0, {} },
        { "port 70000", "127.0.0.1", 70000, {}, ConnectProblem::badPort, 0, {} },
        { "a known name that answers", "known.test", listening.port(), {}, ConnectProblem::none, 0, {} },
    };
    if (haveIpv6Loopback()) {
        cases.push_back({ "refused over IPv6", "[::1]", refusing, {}, ConnectProblem::refused, ECONNREFUSED,
            peerAt("::1", refusing) });
        cases.push_back({ "itself over IPv6", "::1", selfJoined, [] { setOutboundSocketHook(bindToTarget); },
            ConnectProblem::selfConnect, 0, peerAt("::1", selfJoined) });
        // Both loopbacks refuse: the one tried last is named.
        cases.push_back({ "refused on both loopbacks", "localhost", refusing, {}, ConnectProblem::refused, ECONNREFUSED,
            loopbackPeer(refusing) });
    } else {
        std::cout << "[ SKIPPED  ] the IPv6 cases: " << kNoIpv6Loopback << "\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setOutboundSocketHook(nullptr);
        if (c.before)
            c.before();
        ConnectFailure heard { ConnectProblem::other, -1, loopbackPeer(1) };
        ClientComponent client { m_loop,
            ClientHandlers { .connectFinished = [&](ClientComponent& source) { heard = source.connectFailure(); } } };
        client.setConnectTimeout(300ms);
        EXPECT_EQ(connectAndWait(m_loop, client, c.address, c.port), c.problem == ConnectProblem::none);
        EXPECT_EQ(heard.problem, c.problem);
        EXPECT_EQ(heard.error, c.error);
        EXPECT_EQ(heard.tried, c.tried);
        // Outside its handler it tells nothing.
        EXPECT_EQ(client.connectFailure().problem, ConnectProblem::none);
    }
}

TEST(ConnectProblemTest, errorsTheKernelGivesAreSorted)
{
    EXPECT_EQ(connectProblemOf(ECONNREFUSED), ConnectProblem::refused);
    EXPECT_EQ(connectProblemOf(ETIMEDOUT), ConnectProblem::timedOut);
    EXPECT_EQ(connectProblemOf(ENETUNREACH), ConnectProblem::unreachable);
    EXPECT_EQ(connectProblemOf(EHOSTUNREACH), ConnectProblem::unreachable);
    EXPECT_EQ(connectProblemOf(EMFILE), ConnectProblem::tooManyOpen);
    EXPECT_EQ(connectProblemOf(ENFILE), ConnectProblem::tooManyOpen);
    EXPECT_EQ(connectProblemOf(EPERM), ConnectProblem::other);
}

// The listening layer alone: no probe goes out to an address that is not
// this machine's.
TEST(ListenFailureTest, aListenThatFailsKeepsTheKernelsReason)
{
    EventLoop loop;
    ServerComponent server { loop, ServerHandlers {} };
    // 192.0.2.1 (TEST-NET-1) belongs to no machine.
    server.setListenAddresses({ ipAddressOf("192.0.2.1") });
    server.setPort(unusedLoopbackPort());
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(server.listenError(), EADDRNOTAVAIL);
    EXPECT_EQ(listenProblemOf(server.listenError()), ListenProblem::addressNotLocal);
    // So does 2001:db8::1 (for documentation only), and of several
    // addresses one that cannot be had fails them all.
    if (haveIpv6Loopback()) {
        server.setListenAddresses({ ipAddressOf("2001:db8::1") });
        EXPECT_FALSE(server.listening());
        EXPECT_EQ(listenProblemOf(server.listenError()), ListenProblem::addressNotLocal);
        server.setListenAddresses({ ipAddressOf("127.0.0.1"), ipAddressOf("192.0.2.1") });
        EXPECT_FALSE(server.listening());
        EXPECT_EQ(server.listenError(), EADDRNOTAVAIL);
    }

    // A port another socket holds without letting it be shared.
    LoopbackListener holder("127.0.0.1", unusedLoopbackPort(), 4, false);
    ASSERT_TRUE(holder.ok());
    server.setPort(0);
    server.setListenAddresses({ ipAddressOf("127.0.0.1") });
    server.setPort(holder.port());
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(listenProblemOf(server.listenError()), ListenProblem::portTaken);

    // One that works forgets the reason; so does a port outside the range.
    server.setPort(unusedLoopbackPort());
    EXPECT_TRUE(server.listening());
    EXPECT_EQ(server.listenError(), 0);
    server.setPort(70000);
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(server.listenError(), 0);
    EXPECT_EQ(listenProblemOf(EACCES), ListenProblem::portNeedsPrivilege);
}

std::string ownName()
{
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

TEST(PortOwnerTest, theProgramListeningOnAPortIsNamedWithItsProcessId)
{
    LoopbackListener holder("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(holder.ok());
    for (const char* address : { "127.0.0.1", "0.0.0.0" }) {
        SCOPED_TRACE(address);
        const auto owner = portOwner(ipAddressOf(address), holder.port());
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->pid, ::getpid());
        EXPECT_EQ(owner->name, ownName());
    }
    // Another loopback address than the holder's meets nobody there.
    EXPECT_FALSE(portOwner(ipAddressOf("127.0.0.2"), holder.port()).has_value());
    holder.close();
    EXPECT_FALSE(portOwner(ipAddressOf("127.0.0.1"), holder.port()).has_value());
}

// Of IPv6: a holder on ::1 meets a listen on ::1 and on "::" (both
// families), not one on 127.0.0.1; a holder on "::" meets every listen.
TEST(PortOwnerTest, listenersOfEitherFamilyAreNamedWhereTheyMeet)
{
    if (!haveIpv6Loopback())
        GTEST_SKIP() << kNoIpv6Loopback;
    struct Case {
        const char* held;
        const char* listen;
        bool named;
    };
    const Case cases[] = {
        { "::1", "::1", true },
        { "::1", "::", true },
        { "::1", "127.0.0.1", false },
        { "::1", "0.0.0.0", false },
        { "::", "127.0.0.1", true },
        { "::", "0.0.0.0", true },
        { "::", "::1", true },
        { "127.0.0.1", "::", true },
        { "127.0.0.1", "::1", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " held, a listen on " + c.listen);
        LoopbackListener holder(c.held, unusedLoopbackPort());
        ASSERT_TRUE(holder.ok());
        const auto owner = portOwner(ipAddressOf(c.listen), holder.port());
        EXPECT_EQ(owner.has_value(), c.named);
        if (owner) {
            EXPECT_EQ(owner->pid, ::getpid());
        }
    }
}

// A user who may not read the holder's descriptors learns nothing of it, and
// is told nothing wrong.
TEST(PortOwnerTest, anotherUsersProgramIsNotNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root's own programs are hidden from the unprivileged user here";
    LoopbackListener holder("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(holder.ok());
    const std::uint16_t port = holder.port();
    runAsUnprivilegedUser({}, [&] {
        // The child's copy of the socket goes; root's stays and listens.
        holder.close();
        ASSERT_TRUE(acceptsConnections("127.0.0.1", port));
        EXPECT_FALSE(portOwner(ipAddressOf("127.0.0.1"), port).has_value());
    });
}

} // namespace
