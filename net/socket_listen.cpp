#include "net/socket_listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ListenSocket* ListenSocket::open(
    EventLoop::Impl& loop, ListenSocketOwner& owner, Ipv4Address address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    const int on = 1;
    // Lets two mappings share a port on two addresses, and a stopped
    // mapping listen again while its old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted sockets inherit it: one call here instead of one per client.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* listener = new ListenSocket(loop, owner, fd);
    if (!loop.watch(fd, *listener, EPOLLIN)) {
        delete listener;
        return nullptr;
    }
    return listener;
}

ListenSocket::ListenSocket(EventLoop::Impl& loop, ListenSocketOwner& owner, int fd)
    : m_loop(loop)
    , m_owner(owner)
    , m_fd(fd)
{
}

ListenSocket::~ListenSocket()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void ListenSocket::close()
{
    // Closing takes the descriptor out of the epoll set.
    ::close(m_fd);
    m_fd = -1;
    m_loop.retire(*this);
}

void ListenSocket::onEvents(std::uint32_t)
{
    // A burst of connections is taken in one go, but bounded, so that the
    // data of established connections is not held up by a flood of new ones.
    constexpr int kAcceptsPerEvent = 64;
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EAGAIN:
                return; // the backlog is empty
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ENONET:
            case ENOPROTOOPT:
            case EOPNOTSUPP:
                continue; // that one connection is gone; the next may be fine
            default:
                // EMFILE, ENFILE, ENOBUFS, ENOMEM, or anything unforeseen
                // that would otherwise make a ready listener spin the loop.
                rest();
                return;
            }
        }
        if (peer.sin_family != AF_INET) {
            ::close(fd);
            continue;
        }
        m_owner.connectionAccepted(fd, peerKeyOf(peer));
        // connectionAccepted can close this listener (a port write in the
        // handler) while we're in the loop, so check it on each iteration.
        if (retired()) {
            return;
        }
    }
}

void ListenSocket::rest()
{
    // Out of descriptors: the pending connection stays ready, so watching on
    // would wake the loop at once, for ever. Wait for descriptors to free up;
    // the waiting connections stay in the backlog meanwhile.
    m_loop.unwatch(m_fd);
    m_loop.setDeadline(*this, EventLoop::Impl::Timeline::acceptRest, monotonicNanos() + nanosOf(kAcceptRetryDelay));
}

void ListenSocket::onDeadline()
{
    if (!m_loop.watch(m_fd, *this, EPOLLIN)) {
        rest();
    }
}
