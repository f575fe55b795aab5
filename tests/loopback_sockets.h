#pragma once

// Plain sockets on loopback addresses for tests that need a port owner other
// than the program's own components: a listener that holds a port, and one
// whose backlog is full, so that a connect to it never completes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

class LoopbackListener {
public:
    // Listens on `address` (127.0.0.1 unless given) at `port`, 0 letting the
    // kernel choose. Without `reuseAddress` no other socket may bind the port
    // on any address while this one listens.
    explicit LoopbackListener(
        const char* address = "127.0.0.1", std::uint16_t port = 0, int backlog = 16, bool reuseAddress = false)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (reuseAddress)
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(m_fd, backlog) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t length = sizeof at;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &length);
        m_port = ntohs(at.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return m_fd >= 0; }
    // A connection waiting to be accepted, or -1 when none is there yet.
    int acceptNow()
    {
        pollfd waiting { m_fd, POLLIN, 0 };
        return ::poll(&waiting, 1, 0) == 1 ? ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    std::uint16_t port() const { return m_port; }
    void close()
    {
        for (int fd : m_clients)
            ::close(fd);
        m_clients.clear();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Connects clients that are never accepted until one no longer completes:
    // from then on a connect to this port waits until it times out. Answers
    // false when the backlog never filled within `attempts` connects.
    bool fillBacklog(int attempts = 64)
    {
        for (int i = 0; i < attempts; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_clients.push_back(fd);
            sockaddr_in at {};
            at.sin_family = AF_INET;
            at.sin_port = htons(m_port);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
                continue;
            pollfd waiting { fd, POLLOUT, 0 };
            if (::poll(&waiting, 1, 200) == 0)
                return true; // this one hangs: the queue is full
        }
        return false;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

// A port that nobody listens on right now, below the range the kernel picks
// the local ports of outgoing connections from: a probe of a port in that
// range can now and then connect to itself (TCP's simultaneous open) and
// find it taken.
inline std::uint16_t unusedLoopbackPort()
{
    // Random picks, so that tests running side by side rarely try the same
    // port in the moment between this check and their listen.
    static std::mt19937 pick { std::random_device {}() };
    std::uniform_int_distribution<int> below { 20000, 32000 };
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(below(pick));
        LoopbackListener probe("0.0.0.0", port);
        if (probe.ok())
            return port;
    }
    return 0;
}

// A connection to 127.0.0.1:`port`, or -1.
inline int connectedLoopbackSocket(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The host-order number of a dotted IPv4 address.
inline std::uint32_t hostOrderAddress(const char* dotted)
{
    in_addr address {};
    ::inet_pton(AF_INET, dotted, &address);
    return ntohl(address.s_addr);
}

// A non-blocking socket whose connect to `address`:`port` (any 127.0.0.x) is
// under way or made, or -1 when it failed at once.
inline int connectingSocket(const char* address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts a connection at `address`:`port` (into its
// backlog: nobody need accept it). On loopback the answer is immediate.
inline bool acceptsConnections(const char* address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return connected;
}

// Whether the peer has ended the connection (end of stream or a reset),
// without waiting; bytes still arriving are read and dropped.
inline bool connectionEnded(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0)
            continue;
        return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}
