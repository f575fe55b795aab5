#include "testing/loopback_listener.h"

#include "testing/loopback_address.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackListener::LoopbackListener(const char* address, std::uint16_t port, int backlog, bool reuseAddress)
{
    m_address = ipAddressOf(address);
    sockaddr_storage at {};
    const auto length = static_cast<socklen_t>(socketAddressOf(PeerKey { m_address, port }, at));
    m_fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuseAddress) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (at.ss_family == AF_INET6) {
        // "::" takes both families, whatever the system's default.
        const int v6only = m_address == kEveryAddress ? 0 : 1;
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&at), length) != 0 || ::listen(m_fd, backlog) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    sockaddr_storage bound {};
    socklen_t boundLength = sizeof bound;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = peerKeyOf(bound).port;
}

LoopbackListener::~LoopbackListener()
{
    close();
}

std::optional<LoopbackPeer> LoopbackListener::accept()
{
    const int fd = acceptOne();
    if (fd < 0) {
        return std::nullopt;
    }
    // The peer now owns the descriptor and closes it.
    return LoopbackPeer(fd);
}

int LoopbackListener::acceptOne()
{
    return m_fd < 0 ? -1 : ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The call itself does not wait, as the listener is non-blocking; only the socket it returns
// blocks, because accept4 sets flags from its argument.
int LoopbackListener::acceptNow()
{
    return m_fd < 0 ? -1 : ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LoopbackListener::fillBacklog(int attempts)
{
    for (int i = 0; i < attempts; ++i) {
        // A listener on every address is reached at the loopback of its family.
        const IpAddress to = m_address == kEveryAddress ? kIpv6Loopback
            : m_address == kEveryIpv4Address            ? kIpv4Loopback
                                                        : m_address;
        sockaddr_storage at {};
        const auto length = static_cast<socklen_t>(socketAddressOf(PeerKey { to, m_port }, at));
        const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_clients.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), length) == 0) {
            continue;
        }
        pollfd waiting { fd, POLLOUT, 0 };
        if (::poll(&waiting, 1, 200) == 0) {
            return true; // this one hangs: the queue is full
        }
    }
    return false;
}

void LoopbackListener::close()
{
    for (const int fd : m_clients) {
        ::close(fd);
    }
    m_clients.clear();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    // Makes a second close(), such as the destructor's, harmless.
    m_fd = -1;
}

DeadTarget::DeadTarget(std::uint16_t port, const char* address)
    : m_listener(address, port, 0)
{
    // The backlog holds one waiting connection; the rest of the fillers and
    // every later connect get no answer to their handshake.
    for (int i = 0; i < 16; ++i) {
        m_fillers.push_back(LoopbackPeer::connectTo(m_listener.port(), address));
    }
}
