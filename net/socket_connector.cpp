#include "net/socket_connector.h"

#include "net/socket_limits.h"

#include "net/name_resolver.h"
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

Connector* Connector::start(EventLoop::Impl& loop, ConnectorOwner& owner, const std::string& host, std::int32_t port,
    std::chrono::milliseconds timeout)
{
    const bool portOk = port >= 1 && port <= 65535;
    auto* connector = new Connector(loop, owner, portOk ? static_cast<std::uint16_t>(port) : 0);
    connector->m_deadline = monotonicNanos() + nanosOf(timeout);
    if (!portOk) {
        connector->failSoon(ConnectProblem::badPort);
        return connector;
    }
    // A dotted address or localhost needs no lookup (and must not wait for
    // one behind names).
    if (const auto address = addressWithoutLookup(host)) {
        loop.setDeadline(*connector, EventLoop::Impl::Timeline::connect, connector->m_deadline);
        connector->connectTo(*address);
        return connector;
    }
    NameLookups* lookups = host.empty() ? nullptr : loop.lookups();
    if (lookups == nullptr) {
        connector->failSoon(ConnectProblem::unresolved);
        return connector;
    }
    // The lookup counts against the connect timeout.
    loop.setDeadline(*connector, EventLoop::Impl::Timeline::connect, connector->m_deadline);
    connector->m_lookup = lookups->start(host, connector->m_deadline, *connector);
    return connector;
}

Connector::Connector(EventLoop::Impl& loop, ConnectorOwner& owner, std::uint16_t port)
    : m_loop(loop)
    , m_owner(&owner)
    , m_port(port)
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

void Connector::lookupDone(const std::optional<in_addr>& address)
{
    m_lookup = 0;
    if (address) {
        connectTo(*address);
    } else {
        fail(ConnectProblem::unresolved);
    }
}

void Connector::connectTo(const in_addr& address)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr = address;
    target.sin_port = htons(m_port);
    m_peer = peerKeyOf(target);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    m_checkSelf = mayConnectToItself(m_port);
    if (const OutboundSocketHook hook = outboundSocketHook.load(std::memory_order_relaxed)) {
        hook(m_fd, target);
        m_checkSelf = true; // the hook may have bound any local port
    }
    const int result = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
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
    if (m_lookup != 0) {
        if (NameLookups* lookups = m_loop.lookups()) {
            lookups->cancel(m_lookup);
        }
        m_lookup = 0;
    }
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
            owner->connectDone(-1, 0, m_failure);
        }
    }
}
