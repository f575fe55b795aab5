#include "net/socket_connection.h"

#include "net/socket_io_result.h"
#include "net/socket_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

namespace {

std::uint32_t clampedMs(std::chrono::milliseconds timeout)
{
    const auto count = timeout.count();
    if (count <= 0) {
        return 1;
    }
    return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(count);
}

} // namespace

Connection* Connection::open(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner,
    std::chrono::milliseconds idleTimeout, Watched watched)
{
    auto* connection = new Connection(loop, fd, peer, owner, clampedMs(idleTimeout));
    // Every event the connection can ever need, once: pausing, resuming and
    // queueing change nothing here. The kernel reports what is ready now at
    // once, so nothing that came before is missed.
    constexpr std::uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    const bool ok
        = watched == Watched::already ? loop.rewatch(fd, *connection, kEvents) : loop.watch(fd, *connection, kEvents);
    if (!ok) {
        delete connection;
        return nullptr;
    }
    return connection;
}

Connection::Connection(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner, std::uint32_t idleTimeoutMs)
    : m_loop(loop)
    , m_owner(&owner)
    , m_peer(peer)
    , m_fd(fd)
    , m_idleTimeoutMs(idleTimeoutMs)
{
}

Connection::~Connection()
{
    unpair();
    // Reached with an open descriptor only when the loop itself goes away,
    // or the registration failed (one handed over by a connect still points
    // at the connector).
    m_loop.closeWatched(m_fd);
    clearOutgoing();
}

void Connection::updateWatch()
{
    // The registration never changes; what can change is whether input the
    // kernel already told of may be read now (resumed, or closing and so
    // reading to drop). Its edge is spent, so the loop is asked to come back.
    if (m_inputReady && canRead()) {
        m_loop.markReady(*this);
    }
}

void Connection::send(std::span<const std::uint8_t> bytes, Send how)
{
    if (!m_state.canSend() || bytes.empty()) {
        return;
    }
    // A reply its sender ended right after (a request per connection) then
    // costs the peer one segment and one wake-up, not two.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (how == Send::beforeEnd ? MSG_MORE : 0);
    std::size_t offset = 0;
    // Nothing may overtake bytes already in the pipe or the queue.
    while (!hasOutgoing() && offset < bytes.size()) {
        const IoOutcome sent
            = writeSorted([&] { return ::send(m_fd, bytes.data() + offset, bytes.size() - offset, flags); });
        if (sent.result == IoResult::moved) {
            offset += sent.count;
            continue;
        }
        if (sent.result == IoResult::wouldBlock) {
            break;
        }
        // Reset or broken pipe: the loop reports it from the hang-up that
        // follows, never from inside send().
        writeFailed();
        updateWatch();
        return;
    }
    if (offset > 0) {
        touched();
        if (how == Send::beforeEnd && !m_heldForEnd) {
            m_heldForEnd = true;
            m_loop.markReady(*this); // where pushHeld waits, should the end not come
        }
    }
    if (offset == bytes.size()) {
        return;
    }
    m_queue.append(bytes.subspan(offset), m_loop.chunks());
    noteQueueGrown();
    updateWatch();
}

void Connection::setReading(bool reading)
{
    m_reading = reading;
    updateWatch();
}

void Connection::pairWith(Connection* partner)
{
    unpair();
    if (partner == nullptr || partner == this) {
        return;
    }
    partner->unpair();
    m_partner = partner;
    partner->m_partner = this;
    // Whether a pair carries requests and replies or a bulk stream shows in
    // its first read: a copy, which a small message costs least as, and a
    // large one moves the pair on to splicing.
    m_copyNext = true;
    partner->m_copyNext = true;
}

void Connection::unpair()
{
    // Neither side may keep a pointer to one that is closing, nor wait for it.
    // This one's own wait simply ends: whoever unpairs it (a close, a new
    // pairing) goes on from its own state.
    if (m_partner != nullptr) {
        wakeAwaitingPartner();
        m_partner->m_partner = nullptr;
        m_partner = nullptr;
    }
    m_awaitingPipe = false;
    m_copyNext = false;
}

void Connection::onEvents(std::uint32_t events)
{
    noteInput(events);
    if (m_state.closing()) {
        if ((events & EPOLLERR) != 0) {
            resetWhileClosing();
            return;
        }
    } else if ((events & (EPOLLERR | EPOLLHUP)) != 0 && !canRead()) {
        hungUpUnread(events);
        return;
    }
    if ((events & EPOLLOUT) != 0 && hasOutgoing()) {
        flush();
        if (retired()) {
            return;
        }
    }
    if (m_inputReady && canRead()) {
        readSome();
    }
}

void Connection::noteInput(std::uint32_t events)
{
    // Edge-triggered: input reported now is not reported again until more
    // comes, so it is remembered until read (a paused connection reads it
    // when resumed).
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        m_inputReady = true;
    }
    if (m_state.inputEnded()) {
        return;
    }
    if ((events & EPOLLRDHUP) != 0 && (events & EPOLLERR) == 0) {
        m_state.input = Input::peerEnded;
    } else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && m_state.input == Input::open) {
        m_state.input = Input::peerHungUp;
    }
}

void Connection::hungUpUnread(std::uint32_t events)
{
    // Not reading (paused, or the peer's end already seen), so the read that
    // would tell us cannot: decide here. What is still unread after an
    // orderly end of both directions waits for the reader. A hang-up is an
    // edge like any other: it does not come back.
    const bool reset = (events & EPOLLERR) != 0 || m_state.hangUpIsReset();
    if (!reset) {
        return;
    }
    if (m_state.reportsToOwner()) {
        breakOff(true);
        return;
    }
    writeFailed(); // already reported; nothing queued can leave now
}

void Connection::onReady()
{
    if (m_heldForEnd) {
        pushHeld();
    }
    if (m_inputReady && canRead()) {
        readSome();
    }
}

void Connection::onDeadline()
{
    if (m_state.closing()) {
        lingerExpired();
        return;
    }
    if (m_idleWatched) {
        idleTimedOut();
    }
}

void Connection::breakOff(bool reset)
{
    const bool wasOpen = m_state.life == Life::open;
    m_state.life = Life::broken;
    m_idleWatched = false;
    m_loop.clearDeadline(*this);
    if (reset) {
        // Nothing more to read, nothing more can be sent.
        m_state.input = Input::ended;
        writeFailed();
    }
    updateWatch();
    // The feeder paused for this queue must hear that it is gone, or two
    // paused ends of a pair would wait for each other for ever. The owner
    // may close the connection from there.
    noticeIfDrained();
    if (wasOpen && m_state.life == Life::broken) {
        m_owner->connectionBroken(*this);
    }
}

void Connection::noteQueueGrown()
{
    if (queuedBytes() >= kSendQueueHighWater) {
        m_aboveHighWater = true;
    }
}

void Connection::pushHeld()
{
    // Setting TCP_NODELAY (on already) sends what MSG_MORE held back.
    m_heldForEnd = false;
    if (m_state.mayShutWrite()) {
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

void Connection::noticeIfDrained()
{
    if (!m_aboveHighWater || queuedBytes() >= kSendQueueLowWater) {
        return;
    }
    m_aboveHighWater = false;
    if (m_state.owned()) {
        m_owner->connectionDrained(*this);
    }
}

void Connection::writeFailed()
{
    m_state.output = Output::failed;
    clearOutgoing();
}

void Connection::clearOutgoing()
{
    m_queue.clear(m_loop.chunks());
    if (m_pipeSlot != 0) {
        wakeAwaitingPartner();
        if (piped() > 0) {
            m_loop.pipes().discard(m_pipeSlot);
        } else {
            m_loop.pipes().give(m_pipeSlot);
        }
        m_pipeSlot = 0;
    }
}
