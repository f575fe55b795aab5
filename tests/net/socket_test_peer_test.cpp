// The hand-driven peers of the socket tests, and checks of their own helpers.
// (It carries the _test suffix because the socket test program is made of
// every socket_*_test.cpp.)
#include "socket_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

namespace {

std::uint8_t patternByte(std::size_t position, std::uint32_t seed)
{
    std::uint32_t x = static_cast<std::uint32_t>(position) * 2654435761u ^ seed;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<std::uint8_t>(x);
}

} // namespace

RawPeer RawPeer::connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return RawPeer(fd);
}

RawPeer::RawPeer(int fd)
    : m_fd(fd)
{
}

RawPeer::RawPeer(RawPeer&& other) noexcept
    : received(std::move(other.received))
    , endOfStream(other.endOfStream)
    , wasReset(other.wasReset)
    , m_fd(std::exchange(other.m_fd, -1))
    , m_outgoing(std::move(other.m_outgoing))
    , m_sent(other.m_sent)
    , m_reading(other.m_reading)
{
}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept
{
    if (this != &other) {
        close();
        received = std::move(other.received);
        endOfStream = other.endOfStream;
        wasReset = other.wasReset;
        m_fd = std::exchange(other.m_fd, -1);
        m_outgoing = std::move(other.m_outgoing);
        m_sent = other.m_sent;
        m_reading = other.m_reading;
    }
    return *this;
}

RawPeer::~RawPeer()
{
    close();
}

std::uint16_t RawPeer::localPort() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void RawPeer::queue(const std::vector<std::uint8_t>& bytes)
{
    m_outgoing.insert(m_outgoing.end(), bytes.begin(), bytes.end());
}

void RawPeer::pump()
{
    if (m_fd < 0) {
        return;
    }
    while (m_sent < m_outgoing.size()) {
        const ssize_t sent
            = ::send(m_fd, m_outgoing.data() + m_sent, m_outgoing.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) {
            break;
        }
        m_sent += static_cast<std::size_t>(sent);
    }
    std::uint8_t buffer[65536];
    std::size_t budget = m_readLimit > 0 ? m_readLimit : SIZE_MAX;
    while (m_reading && !endOfStream && budget > 0) {
        const ssize_t count = ::recv(m_fd, buffer, std::min(sizeof buffer, budget), MSG_DONTWAIT);
        if (count > 0) {
            received.insert(received.end(), buffer, buffer + count);
            budget -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) {
            endOfStream = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // A reset, or a connect that was refused.
            endOfStream = true;
            wasReset = true;
        }
        break;
    }
}

void RawPeer::shutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

void RawPeer::resetClose()
{
    if (m_fd >= 0) {
        linger hard { 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close();
}

void RawPeer::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawListener::RawListener(int backlog)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_fd, backlog) != 0) {
        throw std::runtime_error("listen");
    }
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

RawListener::~RawListener()
{
    ::close(m_fd);
}

std::optional<RawPeer> RawListener::accept()
{
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return RawPeer(fd);
}

DeadTarget::DeadTarget()
{
    // The backlog holds one waiting connection; the rest of the fillers and
    // every later connect get no answer to their handshake.
    for (int i = 0; i < 16; ++i) {
        m_fillers.push_back(RawPeer::connectTo(m_listener.port()));
    }
}

std::uint16_t unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool listenOnSomePort(ServerComponent& server)
{
    // Another test may grab the port between our look and the listen.
    for (int attempt = 0; attempt < 20; ++attempt) {
        server.setPort(unusedPort());
        if (server.listening()) {
            return true;
        }
    }
    return false;
}

bool connectAndWait(EventLoop& loop, ClientComponent& client, const GbkText& address, std::int32_t port)
{
    client.connect(address, port);
    loop.runUntil([&] { return !client.connecting(); }, kWait);
    return client.connected();
}

std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = patternByte(i, seed);
    }
    return bytes;
}

bool matchesPattern(const std::vector<std::uint8_t>& bytes, std::uint32_t seed)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != patternByte(i, seed)) {
            return false;
        }
    }
    return true;
}

std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return hash;
}

TEST(SocketTestPeer, patternShowsASwappedPair)
{
    std::vector<std::uint8_t> bytes = patternBytes(100000, 7);
    EXPECT_TRUE(matchesPattern(bytes, 7));
    std::size_t i = 1;
    while (bytes[i] == bytes[i + 1]) {
        ++i;
    }
    std::swap(bytes[i], bytes[i + 1]);
    EXPECT_FALSE(matchesPattern(bytes, 7));
}
