#include "testing/loopback_address.h"

#include "testing/loopback_listener.h"

#include <arpa/inet.h>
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
    if (inet_pton(AF_INET, address, &result.sin_addr) != 1) {
        throw std::invalid_argument(address);
    }
    return result;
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
        LoopbackListener probe("0.0.0.0", port);
        if (probe.ok()) {
            return port;
        }
    }
    return 0;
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

std::uint32_t hostOrderAddress(const char* dotted)
{
    return ntohl(loopbackAddress(0, dotted).sin_addr.s_addr);
}

int connectingSocket(const char* address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopbackAddress(port, address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool acceptsConnections(const char* address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopbackAddress(port, address);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return connected;
}

bool connectionEnded(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            continue;
        }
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

void bindToTarget(int fd, const sockaddr_in& target)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A bind that fails leaves an ordinary connect, which the test sees.
    static_cast<void>(::bind(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target));
}
