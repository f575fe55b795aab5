#include "net/socket_listen.h"

#include "net/socket_limits.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

std::shared_ptr<ListenDescriptor> ListenDescriptor::open(const IpAddress& address, std::uint16_t port, int* error)
{
    const int family = familyOf(address);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error != nullptr) {
            *error = errno;
        }
        return nullptr;
    }
    const int on = 1;
    // Lets two mappings share a port on two addresses, and a stopped
    // mapping listen again while its old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted sockets inherit it: one call here instead of one per client.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (family == AF_INET6) {
        // "::" is every address of both families in one socket, whatever
        // the system's default; any other IPv6 address is that address alone.
        const int v6only = address == kEveryAddress ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    sockaddr_storage local {};
    const auto length = static_cast<socklen_t>(socketAddressOf(PeerKey { address, port }, local));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        if (error != nullptr) {
            *error = errno;
        }
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<ListenDescriptor>(new ListenDescriptor(fd));
}

ListenDescriptor::~ListenDescriptor()
{
    ::close(m_fd);
}

std::uint16_t ListenDescriptor::port() const
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return peerKeyOf(address).port;
}

const ListenDescriptor::Taker* ListenDescriptor::nextTaker()
{
    if (m_takers.empty()) {
        return nullptr;
    }
    const std::size_t turn = m_turn.fetch_add(1, std::memory_order_relaxed);
    return &m_takers[turn % m_takers.size()];
}

namespace {

// An accepted socket on its way to another loop; closed if that loop ends
// before it gets to it.
struct HandedSocket {
    explicit HandedSocket(int socket)
        : fd(socket)
    {
    }
    HandedSocket(HandedSocket&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    HandedSocket(const HandedSocket&) = delete;
    HandedSocket& operator=(const HandedSocket&) = delete;
    HandedSocket& operator=(HandedSocket&&) = delete;
    ~HandedSocket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
    int fd;
};

} // namespace

ListenSocket* ListenSocket::open(
    EventLoop::Impl& loop, ListenSocketOwner& owner, const IpAddress& address, std::uint16_t port, int* error)
{
    std::shared_ptr<ListenDescriptor> descriptor = ListenDescriptor::open(address, port, error);
    if (descriptor == nullptr) {
        return nullptr;
    }
    auto* listener = new ListenSocket(loop, owner, std::move(descriptor), EPOLLIN);
    if (!loop.watch(listener->m_fd, *listener, listener->m_events)) {
        if (error != nullptr) {
            *error = errno;
        }
        delete listener;
        return nullptr;
    }
    listener->m_watched = true;
    return listener;
}

ListenSocket* ListenSocket::watchShared(
    EventLoop::Impl& loop, ListenSocketOwner& owner, std::shared_ptr<ListenDescriptor> descriptor)
{
    if (descriptor == nullptr) {
        return nullptr;
    }
    auto* listener = new ListenSocket(loop, owner, std::move(descriptor), EPOLLIN | EPOLLEXCLUSIVE);
    if (!loop.watch(listener->m_fd, *listener, listener->m_events)) {
        delete listener;
        return nullptr;
    }
    listener->m_watched = true;
    return listener;
}

ListenSocket::ListenSocket(
    EventLoop::Impl& loop, ListenSocketOwner& owner, std::shared_ptr<ListenDescriptor> descriptor, std::uint32_t events)
    : m_loop(loop)
    , m_owner(owner)
    , m_descriptor(std::move(descriptor))
    , m_fd(m_descriptor->fd())
    , m_events(events)
{
}

ListenSocket::~ListenSocket() = default;

void ListenSocket::close()
{
    // Other loops may still watch the descriptor, so it leaves this loop's
    // set by name (a resting one is out of it already); it closes with its
    // last holder.
    if (m_watched) {
        m_loop.unwatch(m_fd);
        m_watched = false;
    }
    m_descriptor.reset();
    m_fd = -1;
    m_loop.retire(*this);
}

void ListenSocket::onEvents(std::uint32_t)
{
    // A burst of connections is taken in one go, but bounded, so that the
    // data of established connections is not held up by a flood of new ones.
    constexpr int kAcceptsPerEvent = 64;
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A connection that would take the rest of the process's last
        // descriptors is closed before anything sees it, as the kernel's
        // backlog would have kept it at EMFILE.
        if (fd < 0 || releasedFromReserve(fd)) {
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
        // An IPv4 client of a "::" socket arrives as ::ffff:a.b.c.d, which
        // is that IPv4 address.
        const PeerKey key = peerKeyOf(peer);
        if (key.empty()) {
            ::close(fd);
            continue;
        }
        const ListenDescriptor::Taker* taker = m_descriptor->nextTaker();
        if (taker != nullptr && taker->loop != &m_loop) {
            // The taker's loop runs its tasks in order, so this one comes
            // before any that stops or removes the taker. Delete counts on
            // it: it closes the listener (waiting until no loop accepts from
            // it) before it closes the mapping's connections on every loop,
            // so a connection handed over meanwhile is among those closed.
            taker->loop->post([owner = taker->owner, socket = std::make_shared<HandedSocket>(fd), key] {
                owner->connectionAccepted(socket->release(), key);
            });
            continue;
        }
        m_owner.connectionAccepted(fd, key);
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
    m_watched = false;
    m_loop.setDeadline(*this, EventLoop::Impl::Timeline::acceptRest, monotonicNanos() + nanosOf(kAcceptRetryDelay));
}

void ListenSocket::onDeadline()
{
    if (m_loop.watch(m_fd, *this, m_events)) {
        m_watched = true;
    } else {
        rest();
    }
}
