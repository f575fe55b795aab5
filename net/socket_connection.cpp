#include "net/socket_connection.h"

#include "net/socket_tuning.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

Connection* Connection::open(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner)
{
    auto* connection = new Connection(loop, fd, peer, owner);
    connection->updateWatch();
    if (connection->m_watched == 0) {
        delete connection;
        return nullptr;
    }
    return connection;
}

Connection::Connection(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner)
    : m_loop(loop)
    , m_owner(&owner)
    , m_peer(peer)
    , m_fd(fd)
{
}

Connection::~Connection()
{
    // Reached with an open descriptor only when the loop itself goes away.
    if (m_fd >= 0) {
        if (m_watched != 0) {
            m_loop.unwatch(m_fd);
        }
        ::close(m_fd);
    }
    m_queue.clear(m_loop.chunks());
}

bool Connection::wantsInput() const
{
    // A closing connection still reads, only to throw the bytes away: closing
    // a socket with unread input would reset it and lose what we queued.
    return !m_peerClosed && (m_reading || m_closing);
}

void Connection::updateWatch()
{
    if (m_fd < 0) {
        return;
    }
    std::uint32_t desired = 0;
    if (wantsInput()) {
        desired |= EPOLLIN;
    }
    if (!m_queue.empty()) {
        desired |= EPOLLOUT;
    }
    if (desired == m_watched) {
        return;
    }
    // Out of the set while nothing is wanted: a level-triggered hang-up would
    // otherwise be reported on every pass, even with an empty mask.
    bool ok = true;
    if (desired == 0) {
        m_loop.unwatch(m_fd);
    } else if (m_watched == 0) {
        ok = m_loop.watch(m_fd, *this, desired);
    } else {
        ok = m_loop.rewatch(m_fd, *this, desired);
    }
    if (ok) {
        m_watched = desired;
    }
}

void Connection::send(std::span<const std::uint8_t> bytes)
{
    if (m_fd < 0 || m_writeFailed || bytes.empty()) {
        return;
    }
    std::size_t offset = 0;
    // Ahead of queued bytes nothing may overtake them.
    while (m_queue.empty() && offset < bytes.size()) {
        const ssize_t sent = ::send(m_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && wouldBlock(errno)) {
            break;
        }
        // Reset or broken pipe: the read side reports the close.
        dropQueue();
        return;
    }
    if (offset == bytes.size()) {
        return;
    }
    m_queue.append(bytes.subspan(offset), m_loop.chunks());
    if (m_queue.size() >= kSendQueueHighWater) {
        m_aboveHighWater = true;
    }
    updateWatch();
}

void Connection::setReading(bool reading)
{
    m_reading = reading;
    updateWatch();
}

void Connection::close()
{
    m_owner = nullptr;
    m_closing = true;
    if (m_queue.empty()) {
        finishClose(false);
        return;
    }
    m_loop.startLinger(*this);
    updateWatch();
}

void Connection::onEvents(std::uint32_t events)
{
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !m_hungUp) {
        // Reset, or both directions shut: what is queued can never be sent.
        m_hungUp = true;
        dropQueue();
        if (m_closing) {
            finishClose(false);
            return;
        }
    }
    if ((events & EPOLLOUT) != 0 && !m_queue.empty()) {
        flush();
        // The drained handler may have closed it.
        if (retired()) {
            return;
        }
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && wantsInput()) {
        readSome();
        return;
    }
    updateWatch();
}

void Connection::onDeadline()
{
    // The peer read nothing for the whole linger time: cut it off.
    finishClose(true);
}

void Connection::readSome()
{
    // A full buffer means more is waiting: take a few more reads now rather
    // than a trip through epoll_wait for each, but few enough that the other
    // connections of the batch get their turn soon.
    for (int round = 0; round < kReadsPerWakeup; ++round) {
        if (!readOnce() || retired() || !wantsInput()) {
            return;
        }
    }
}

bool Connection::readOnce()
{
    const std::span<std::uint8_t> buffer = m_closing ? m_loop.discardBuffer() : m_loop.readBuffer();
    const ssize_t count = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    if (count > 0) {
        if (m_owner != nullptr) {
            m_owner->connectionData(*this, buffer.first(static_cast<std::size_t>(count)));
        }
        return static_cast<std::size_t>(count) == buffer.size();
    }
    if (count == 0) {
        peerGone(false);
        return false;
    }
    if (errno == EINTR || wouldBlock(errno)) {
        return false;
    }
    peerGone(true);
    return false;
}

void Connection::flush()
{
    constexpr int kSlices = 16;
    while (!m_queue.empty()) {
        iovec slices[kSlices];
        const int count = m_queue.frontSlices(slices, kSlices);
        std::size_t offered = 0;
        for (int i = 0; i < count; ++i) {
            offered += slices[i].iov_len;
        }
        msghdr message {};
        message.msg_iov = slices;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_queue.consume(static_cast<std::size_t>(sent), m_loop.chunks());
            if (static_cast<std::size_t>(sent) < offered) {
                break; // the kernel buffer is full; EPOLLOUT says when it has room
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && wouldBlock(errno)) {
            break;
        }
        dropQueue();
        break;
    }
    if (m_closing) {
        if (m_queue.empty()) {
            finishClose(false);
        }
        return;
    }
    updateWatch();
    if (m_aboveHighWater && m_queue.size() < kSendQueueLowWater) {
        m_aboveHighWater = false;
        if (m_owner != nullptr) {
            m_owner->connectionDrained(*this);
        }
    }
}

void Connection::peerGone(bool reset)
{
    m_peerClosed = true;
    if (reset) {
        dropQueue();
    }
    if (m_closing) {
        // A half-closed peer may still read what we queued for it.
        if (m_queue.empty()) {
            finishClose(false);
        } else {
            updateWatch();
        }
        return;
    }
    updateWatch();
    if (m_owner != nullptr) {
        m_owner->connectionPeerClosed(*this);
    }
}

void Connection::dropQueue()
{
    m_writeFailed = true;
    m_queue.clear(m_loop.chunks());
}

void Connection::drainInput()
{
    // Unread input turns close() into a reset, which can cost the peer the
    // tail of what we sent; a few reads empty any ordinary receive buffer.
    constexpr int kMaxReads = 8;
    const std::span<std::uint8_t> buffer = m_loop.discardBuffer();
    for (int i = 0; i < kMaxReads; ++i) {
        const ssize_t count = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count > 0) {
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
}

void Connection::finishClose(bool abortive)
{
    m_loop.stopLinger(*this);
    if (m_watched != 0) {
        // Explicitly: a forked child sharing the socket would keep the
        // registration, and with it a pointer to this object, alive.
        m_loop.unwatch(m_fd);
        m_watched = 0;
    }
    if (abortive) {
        linger hard { 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (!m_peerClosed && !m_hungUp) {
        drainInput();
    }
    ::close(m_fd);
    m_fd = -1;
    m_queue.clear(m_loop.chunks());
    m_loop.retire(*this);
}
