// The hand-driven peers of the relay tests, and a check of the peers
// themselves. (The _test suffix puts it into the relay test program.)
#include "relay/relay_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace {

sockaddr_in ipv4(const char* address, std::uint16_t port)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &result.sin_addr) != 1)
        throw std::invalid_argument(address);
    return result;
}

sockaddr_in localAddressOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

int newSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    return fd;
}

} // namespace

TestPeer::TestPeer(std::uint16_t port, const char* fromAddress, std::uint16_t fromPort)
    : m_fd(newSocket())
{
    const int on = 1;
    if (fromPort != 0)
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in from = ipv4(fromAddress, fromPort);
    const sockaddr_in to = ipv4("127.0.0.1", port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0
        || (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(m_fd);
        throw std::runtime_error("connect");
    }
}

TestPeer::TestPeer(int fd)
    : m_fd(fd)
{
}

TestPeer::~TestPeer()
{
    close();
}

std::string TestPeer::clientText() const
{
    const sockaddr_in address = localAddressOf(m_fd);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void TestPeer::send(const std::vector<std::uint8_t>& bytes)
{
    m_outgoing.insert(m_outgoing.end(), bytes.begin(), bytes.end());
}

void TestPeer::endAfterSending()
{
    m_endWanted = true;
}

void TestPeer::pump()
{
    if (m_fd < 0)
        return;
    while (m_sent < m_outgoing.size()) {
        const ssize_t count = ::send(m_fd, m_outgoing.data() + m_sent, m_outgoing.size() - m_sent, MSG_NOSIGNAL);
        if (count <= 0)
            break;
        m_sent += static_cast<std::size_t>(count);
    }
    if (m_endWanted && !m_ended && unsent() == 0 && ::shutdown(m_fd, SHUT_WR) == 0)
        m_ended = true;
    std::uint8_t chunk[65536];
    while (m_reading && !endOfStream) {
        const ssize_t count = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (count > 0) {
            received.insert(received.end(), chunk, chunk + count);
        } else if (count == 0) {
            endOfStream = true;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN) {
                endOfStream = true;
                wasReset = true;
            }
            break;
        }
    }
}

void TestPeer::reset()
{
    if (m_fd >= 0) {
        const linger abort { 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close();
}

void TestPeer::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

TestListener::TestListener(int backlog)
    : m_fd(newSocket())
{
    const sockaddr_in address = ipv4("127.0.0.1", 0);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, backlog) != 0)
        throw std::runtime_error("listen");
    m_port = ntohs(localAddressOf(m_fd).sin_port);
}

TestListener::~TestListener()
{
    ::close(m_fd);
}

int TestListener::acceptOne()
{
    return ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

std::uint16_t freePort()
{
    const int fd = newSocket();
    const sockaddr_in address = ipv4("127.0.0.1", 0);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        port = ntohs(localAddressOf(fd).sin_port);
    ::close(fd);
    return port;
}

std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes)
{
    // FNV-1a: position-sensitive, so a lost, doubled or swapped byte shows.
    std::uint64_t digest = 14695981039346656037ULL;
    for (std::uint8_t byte : bytes)
        digest = (digest ^ byte) * 1099511628211ULL;
    return digest;
}

TEST(RelayTestPeer, peersBoundToOtherLoopbackAddressesReachTheListener)
{
    TestListener listener;
    TestPeer peer(listener.port(), "127.0.0.12");
    EXPECT_EQ(peer.clientText().rfind("127.0.0.12:", 0), 0u);
    int accepted = -1;
    for (int attempt = 0; attempt < 200 && accepted < 0; ++attempt) {
        accepted = listener.acceptOne();
        if (accepted < 0)
            usleep(5000);
    }
    ASSERT_GE(accepted, 0);
    TestPeer far(accepted);
    peer.send({ 1, 2, 3 });
    peer.endAfterSending();
    for (int attempt = 0; attempt < 200 && !far.endOfStream; ++attempt) {
        peer.pump();
        far.pump();
        usleep(5000);
    }
    EXPECT_EQ(far.received, (std::vector<std::uint8_t> { 1, 2, 3 }));
    EXPECT_TRUE(far.endOfStream);
    EXPECT_FALSE(far.wasReset);
}
