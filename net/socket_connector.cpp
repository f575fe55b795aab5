#include "net/socket_connector.h"

#include "net/socket_limits.h"
#include "net/socket_self_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<OutboundSocketHook> outboundSocketHook { nullptr };
std::atomic<std::uint64_t> selfConnects { 0 };

} // namespace

void setOutboundSocketHook(OutboundSocketHook hook)
{
    outboundSocketHook.store(hook, std::memory_order_relaxed);
}

std::uint64_t selfConnectsRefused()
{
    return selfConnects.load(std::memory_order_relaxed);
}

Connector* Connector::start(EventLoop::Impl& loop, ConnectorOwner& owner, const PeerKey& target, std::int64_t deadline)
{
    auto* connector = new Connector(loop, owner);
    loop.setDeadline(*connector, EventLoop::Impl::Timeline::connect, deadline);
    connector->connectTo(target);
    return connector;
}

Connector* Connector::failing(EventLoop::Impl& loop, ConnectorOwner& owner, ConnectProblem problem)
{
    auto* connector = new Connector(loop, owner);
    connector->failSoon(problem);
    return connector;
}

Connector::Connector(EventLoop::Impl& loop, ConnectorOwner& owner)
    : m_loop(loop)
    , m_owner(&owner)
{
}

Connector::~Connector()
{
    m_loop.closeWatched(m_fd);
}

void Connector::cancel()
{
    m_owner = nullptr;
    finish(-1);
}

void Connector::connectTo(const PeerKey& target)
{
    m_peer = target;
    sockaddr_storage address {};
    const auto length = static_cast<socklen_t>(socketAddressOf(target, address));
    m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || releasedFromReserve(m_fd)) {
        m_fd = -1;
        const int error = errno;
        failSoon(connectProblemOf(error), error);
        return;
    }
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The check costs a call per connect, so it is left out where the kernel
    // cannot have picked the target's port as ours.
    m_checkSelf = mayConnectToItself(target.port);
    if (const OutboundSocketHook hook = outboundSocketHook.load(std::memory_order_relaxed)) {
        hook(m_fd, target);
        m_checkSelf = true; // the hook may have bound any local port
    }
    const int result = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length);
    // Even a connect that is done at once is reported from the loop: the
    // socket turns writable straight away.
    const int error = result == 0 ? 0 : errno;
    const bool underWay = result == 0 || error == EINPROGRESS;
    if (underWay && m_loop.watch(m_fd, *this, EPOLLOUT)) {
        return;
    }
    m_loop.closeWatched(m_fd);
    if (underWay) {
        // The loop could not watch the socket: no room left for it.
        failSoon(ConnectProblem::tooManyOpen);
        return;
    }
    failSoon(connectProblemOf(error), error);
}

void Connector::failSoon(ConnectProblem problem, int error)
{
    m_failed = true;
    m_failure = ConnectFailure { problem, error, m_peer };
    m_loop.setDeadlineSoon(*this);
}

void Connector::fail(ConnectProblem problem, int error)
{
    m_failure = ConnectFailure { problem, error, m_peer };
    finish(-1);
}

void Connector::onEvents(std::uint32_t events)
{
    // The kernel tells the outcome with the event itself: a connect that
    // failed (refused, unreachable, reset) sets the socket's error, which
    // epoll reports as EPOLLERR, and one that succeeded makes it writable.
    // Asking SO_ERROR on success would only cost a call per connection; a
    // failure is rare enough to ask why.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        fail(error != 0 ? connectProblemOf(error) : ConnectProblem::refused, error);
        return;
    }
    if ((events & EPOLLOUT) == 0) {
        return;
    }
    // A target port with nothing listening that the kernel also gave us as
    // our own: the connect "succeeded" onto itself, and a client relayed to
    // it would hear its own bytes. Nobody answered, so it failed.
    if (m_checkSelf && connectedToItself(m_fd, m_peer)) {
        selfConnects.fetch_add(1, std::memory_order_relaxed);
        fail(ConnectProblem::selfConnect);
        return;
    }
    // The registration goes with the socket; until its new owner points it
    // elsewhere, its events find this connector retired.
    const int fd = m_fd;
    m_fd = -1;
    finish(fd);
}

void Connector::onDeadline()
{
    // Either the failure noted at the start, or the timeout.
    if (!m_failed) {
        m_failure = ConnectFailure { ConnectProblem::timedOut, 0, m_peer };
    }
    finish(-1);
}

void Connector::finish(int fd)
{
    if (retired()) {
        return;
    }
    ConnectorOwner* owner = m_owner;
    m_owner = nullptr;
    m_loop.retire(*this);
    if (fd >= 0 && owner == nullptr) {
        // Nobody takes the socket over: it goes, and its registration with it.
        m_fd = fd;
    }
    if (fd < 0 || owner == nullptr) {
        m_loop.closeWatched(m_fd);
    }
    if (owner != nullptr) {
        if (fd >= 0) {
            owner->connectDone(fd, m_peer, ConnectFailure {});
        } else {
            owner->connectDone(-1, PeerKey {}, m_failure);
        }
    }
}
