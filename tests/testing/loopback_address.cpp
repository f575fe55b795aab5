#include "testing/loopback_address.h"

#include "testing/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>

sockaddr_in loopbackAddress(std::uint16_t port, const char* address)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    // inet_pton answers 0, not an error, for text it cannot parse, so anything but 1 is refused.
    if (inet_pton(AF_INET, address, &result.sin_addr) != 1) {
        throw std::invalid_argument(address);
    }
    return result;
}

PeerKey peerAt(const char* address, std::uint16_t port)
{
    const auto parsed = parseIpAddress(address);
    if (!parsed) {
        throw std::invalid_argument(address);
    }
    return PeerKey { *parsed, port };
}

IpAddress ipAddressOf(const char* text)
{
    return peerAt(text, 0).address;
}

bool haveIpv6Loopback()
{
    static const bool have = [] {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_storage at {};
        const auto length = static_cast<socklen_t>(socketAddressOf(PeerKey { kIpv6Loopback, 0 }, at));
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) == 0;
        ::close(fd);
        return bound;
    }();
    return have;
}

sockaddr_in localAddressOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

namespace {

// Where the kernel starts picking the local ports of outgoing connections.
int firstEphemeralPort()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 32768;
    if (!(range >> first) || first < 2048) {
        first = 32768;
    }
    return first;
}

} // namespace

std::uint16_t unusedLoopbackPort()
{
    // Random picks, so that tests running side by side rarely try the same
    // port in the moment between this check and their listen.
    static std::mt19937 pick { std::random_device {}() };
    const int ephemeralStart = firstEphemeralPort();
    std::uniform_int_distribution<int> below { std::max(1024, ephemeralStart - 12000), ephemeralStart - 1 };
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(below(pick));
        // "::" holds both families: free there, it is free everywhere.
        LoopbackListener probe(haveIpv6Loopback() ? "::" : "0.0.0.0", port);
        if (probe.ok()) {
            return port;
        }
    }
    return 0;
}

RefusingPort::RefusingPort()
{
    const bool six = haveIpv6Loopback();
    for (int attempt = 0; attempt < 100 && m_port == 0; ++attempt) {
        const std::uint16_t port = unusedLoopbackPort();
        sockaddr_storage at {};
        const auto length = static_cast<socklen_t>(socketAddressOf(peerAt(six ? "::" : "0.0.0.0", port), at));
        const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int v6only = 0;
        if (six)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) == 0) {
            m_fd = fd;
            m_port = port;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (m_port == 0)
        throw std::runtime_error("no port to hold refusing");
}

RefusingPort::~RefusingPort()
{
    ::close(m_fd);
}

int connectedLoopbackSocket(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectingSocket(const char* address, std::uint16_t port)
{
    sockaddr_storage at {};
    const auto length = static_cast<socklen_t>(socketAddressOf(peerAt(address, port), at));
    const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool acceptsConnections(const char* address, std::uint16_t port)
{
    sockaddr_storage at {};
    const auto length = static_cast<socklen_t>(socketAddressOf(peerAt(address, port), at));
    const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), length) == 0;
    ::close(fd);
    return connected;
}

bool connectionEnded(int fd)
{
    char buffer[4096];
    // Bytes queued ahead of the end of stream hide it, so they are drained until recv answers
    // something else.
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            continue;
        }
        // An open connection with nothing to read gives EAGAIN and so answers false.
        return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

void boundBlockingWaits(int fd)
{
    const timeval limit { 10, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string readToEnd(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t count; (count = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        text.append(chunk, static_cast<std::size_t>(count));
    return text;
}

void bindToTarget(int fd, const PeerKey& target)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage at {};
    const auto length = static_cast<socklen_t>(socketAddressOf(target, at));
    // A bind that fails leaves an ordinary connect, which the test sees.
    static_cast<void>(::bind(fd, reinterpret_cast<const sockaddr*>(&at), length));
}
