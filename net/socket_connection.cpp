#include "net/socket_connection.h"

#include "net/socket_splice.h"
#include "net/socket_tuning.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::uint32_t clampedMs(std::chrono::milliseconds timeout)
{
    const auto count = timeout.count();
    if (count <= 0) {
        return 1;
    }
    return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(count);
}

// Bytes the kernel still holds for the peer (not yet acknowledged).
std::uint32_t unsentInKernel(int fd)
{
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(unsent);
}

} // namespace

Connection* Connection::open(
    EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner, std::chrono::milliseconds idleTimeout)
{
    auto* connection = new Connection(loop, fd, peer, owner, clampedMs(idleTimeout));
    connection->updateWatch();
    if (!connection->m_registered) {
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
    // Reached with an open descriptor only when the loop itself goes away.
    if (m_fd >= 0) {
        if (m_registered) {
            m_loop.unwatch(m_fd);
        }
        ::close(m_fd);
    }
    clearOutgoing();
}

bool Connection::wantsInput() const
{
    // A closing connection still reads, only to throw the bytes away: closing
    // a socket with unread input would reset it and lose what we sent.
    return !m_inputEnded && (m_reading || m_closing);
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
    if (hasOutgoing()) {
        desired |= EPOLLOUT;
    }
    // Registered even with nothing wanted: epoll still reports errors and
    // hang-ups then, so a reset of a paused connection is heard at once. Only
    // once a hang-up has been taken in does it leave the set, since a
    // level-triggered hang-up would otherwise come back on every pass.
    const bool wanted = desired != 0 || !m_hungUp;
    if (m_registered && desired == m_watched && wanted) {
        return;
    }
    if (!wanted) {
        if (m_registered) {
            m_loop.unwatch(m_fd);
            m_registered = false;
        }
        m_watched = 0;
        return;
    }
    const bool ok = m_registered ? m_loop.rewatch(m_fd, *this, desired) : m_loop.watch(m_fd, *this, desired);
    if (ok) {
        m_registered = true;
        m_watched = desired;
    }
}

void Connection::send(std::span<const std::uint8_t> bytes)
{
    if (m_fd < 0 || m_closing || m_writeFailed || m_shutdownWanted || bytes.empty()) {
        return;
    }
    std::size_t offset = 0;
    // Nothing may overtake bytes already in the pipe or the queue.
    while (!hasOutgoing() && offset < bytes.size()) {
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
        // Reset or broken pipe: the loop reports it from the hang-up that
        // follows, never from inside send().
        dropQueue();
        updateWatch();
        return;
    }
    if (offset > 0) {
        touched();
    }
    if (offset == bytes.size()) {
        return;
    }
    m_queue.append(bytes.subspan(offset), m_loop.chunks());
    if (queuedBytes() >= kSendQueueHighWater) {
        m_aboveHighWater = true;
    }
    updateWatch();
}

void Connection::setReading(bool reading)
{
    m_reading = reading;
    updateWatch();
}

void Connection::shutdownWrite()
{
    if (m_fd < 0 || m_closing || m_shutdownWanted) {
        return;
    }
    m_shutdownWanted = true;
    watchIdle();
    if (!hasOutgoing()) {
        shutDownNow();
    }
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
}

void Connection::unpair()
{
    // Neither side may keep a pointer to one that is closing.
    if (m_partner != nullptr) {
        m_partner->m_partner = nullptr;
        m_partner = nullptr;
    }
}

void Connection::watchIdle()
{
    if (m_closing || m_broken) {
        return;
    }
    m_idleWatched = true;
    touched();
}

void Connection::touched()
{
    if (m_idleWatched) {
        m_loop.setDeadline(*this, EventLoop::Impl::Timeline::halfCloseIdle,
            monotonicNanos() + static_cast<std::int64_t>(m_idleTimeoutMs) * 1'000'000);
    }
}

void Connection::shutDownNow()
{
    if (!m_writeShut && !m_writeFailed) {
        ::shutdown(m_fd, SHUT_WR);
    }
    m_writeShut = true;
}

void Connection::close()
{
    unpair();
    m_owner = nullptr;
    m_closing = true;
    m_idleWatched = false;
    lingerFrom(monotonicNanos());
    advanceClose();
    if (!retired()) {
        updateWatch();
    }
}

void Connection::lingerFrom(std::int64_t now)
{
    m_loop.setDeadline(*this, EventLoop::Impl::Timeline::linger, now + nanosOf(kCloseLingerTime));
}

void Connection::advanceClose()
{
    if (hasOutgoing() && !m_writeFailed) {
        return; // still delivering
    }
    shutDownNow();
    if (m_inputEnded || m_writeFailed) {
        // Nothing unread (or nothing left to protect): closing now loses nothing.
        finishClose(false);
        return;
    }
    // Now the peer's end of stream is awaited, reading and dropping.
    m_lastUnsent = unsentInKernel(m_fd);
}

void Connection::onEvents(std::uint32_t events)
{
    const bool trouble = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (m_closing) {
        if ((events & EPOLLERR) != 0) {
            // A reset: nothing we still hold can arrive any more.
            m_writeFailed = true;
            clearOutgoing();
            finishClose(false);
            return;
        }
    } else if (trouble && !wantsInput()) {
        // Not reading (paused, or the peer's end already seen), so the read
        // that would tell us cannot: decide here. An error, or a hang-up
        // while our side was still open, is a reset; a hang-up after our own
        // shutdown is the orderly end of both directions, and what is still
        // unread waits for the reader.
        const bool reset = (events & EPOLLERR) != 0 || !m_writeShut || m_writeFailed;
        if (reset && !m_broken) {
            broken(true);
            return;
        }
        m_hungUp = true;
        if (reset) {
            dropQueue(); // already reported; nothing queued can leave now
        }
        updateWatch();
        return;
    }
    if ((events & EPOLLOUT) != 0 && hasOutgoing()) {
        flush();
        if (retired()) {
            return;
        }
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && wantsInput()) {
        readSome();
        if (retired()) {
            return;
        }
    }
    updateWatch();
}

void Connection::onDeadline()
{
    if (m_closing) {
        // Bytes still leaving the kernel count as progress: a slow reader is
        // given more time, one that reads nothing is cut off.
        const std::uint32_t unsent = hasOutgoing() ? 0 : unsentInKernel(m_fd);
        if (!hasOutgoing() && !m_writeFailed && unsent > 0 && unsent < m_lastUnsent) {
            m_lastUnsent = unsent;
            lingerFrom(monotonicNanos());
            return;
        }
        finishClose(true);
        return;
    }
    if (m_idleWatched) {
        m_idleWatched = false;
        broken(false);
    }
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
    if (m_partner != nullptr && m_owner != nullptr && !m_closing && !m_broken) {
        if (const std::size_t room = m_partner->pipeRoom(); room > 0) {
            return forwardOnce(*m_partner, room);
        }
    }
    const std::span<std::uint8_t> buffer = m_closing ? m_loop.discardBuffer() : m_loop.readBuffer();
    const ssize_t count = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    if (count > 0) {
        // After a break the owner hears nothing more; the bytes are dropped.
        if (m_owner != nullptr && !m_broken) {
            touched();
            m_owner->connectionData(*this, buffer.first(static_cast<std::size_t>(count)));
        }
        return static_cast<std::size_t>(count) == buffer.size();
    }
    if (count < 0 && (errno == EINTR || wouldBlock(errno))) {
        return false;
    }
    endOfInput(count < 0);
    return false;
}

bool Connection::forwardOnce(Connection& destination, std::size_t room)
{
    const ssize_t count = spliceFromSocket(m_fd, m_loop.pipes().pipe(destination.m_pipeSlot).writeEnd, room);
    const int error = errno;
    if (count > 0) {
        const auto moved = static_cast<std::size_t>(count);
        touched();
        destination.pushPiped(moved);
        m_loop.countSpliced(moved);
        // The owner may close either side, or both: neither is touched after.
        m_owner->connectionForwarded(*this, moved);
        return moved == room;
    }
    destination.releaseEmptyPipe();
    if (count < 0 && (error == EINTR || wouldBlock(error))) {
        return false;
    }
    if (count < 0 && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)) {
        // This kernel cannot splice these sockets: copy from now on.
        m_loop.pipes().disable();
        return true;
    }
    endOfInput(count < 0);
    return false;
}

void Connection::endOfInput(bool failed)
{
    // After a failed write, the end of stream that follows is the reset's.
    const bool reset = failed || m_writeFailed;
    if (m_closing) {
        m_inputEnded = true;
        if (reset) {
            m_writeFailed = true;
            clearOutgoing();
        }
        advanceClose();
        return;
    }
    if (reset) {
        broken(true);
    } else {
        inputEnded();
    }
}

std::size_t Connection::pipeRoom()
{
    // Bytes spliced in would overtake what is queued, and anything sent
    // while the write side is going or gone would be dropped anyway.
    if (m_fd < 0 || m_closing || m_broken || m_writeFailed || m_shutdownWanted || !m_queue.empty()) {
        return 0;
    }
    if (m_pipeSlot == 0) {
        m_pipeSlot = m_loop.pipes().take();
        if (m_pipeSlot == 0) {
            return 0;
        }
    }
    const std::size_t capacity = m_loop.pipes().capacity();
    const std::size_t held = piped();
    return held < capacity ? capacity - held : 0;
}

void Connection::pushPiped(std::size_t added)
{
    m_loop.pipes().setBytes(m_pipeSlot, piped() + static_cast<std::uint32_t>(added));
    bool progressed = false;
    if (!writePiped(progressed)) {
        // As in send(): the loop reports the failure from the hang-up that
        // follows, not from inside the source's read.
        dropQueue();
    } else if (progressed) {
        touched();
    }
    if (queuedBytes() >= kSendQueueHighWater) {
        m_aboveHighWater = true;
    }
    updateWatch();
}

bool Connection::writePiped(bool& progressed)
{
    if (m_pipeSlot == 0) {
        return true;
    }
    PipePool& pipes = m_loop.pipes();
    const int readEnd = pipes.pipe(m_pipeSlot).readEnd;
    while (pipes.bytes(m_pipeSlot) > 0) {
        const ssize_t sent = spliceToSocket(readEnd, m_fd, pipes.bytes(m_pipeSlot));
        if (sent > 0) {
            progressed = true;
            pipes.setBytes(m_pipeSlot, pipes.bytes(m_pipeSlot) - static_cast<std::uint32_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && wouldBlock(errno)) {
            return true; // the kernel buffer is full; EPOLLOUT says when it has room
        }
        if (sent == 0) {
            return true;
        }
        return false;
    }
    releaseEmptyPipe();
    return true;
}

void Connection::releaseEmptyPipe()
{
    if (m_pipeSlot != 0 && piped() == 0) {
        m_loop.pipes().give(m_pipeSlot);
        m_pipeSlot = 0;
    }
}

void Connection::flush()
{
    if (!writeOut()) {
        dropQueue();
    }
    afterFlush();
}

bool Connection::writeOut()
{
    constexpr int kSlices = 16;
    bool progressed = false;
    bool ok = writePiped(progressed);
    // The queue leaves only behind everything in the pipe.
    while (ok && piped() == 0 && !m_queue.empty()) {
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
            progressed = true;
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
        ok = false;
        break;
    }
    if (progressed) {
        if (m_closing) {
            lingerFrom(monotonicNanos());
        } else {
            touched();
        }
    }
    return ok;
}

void Connection::afterFlush()
{
    if (m_closing) {
        advanceClose();
        return;
    }
    if (!hasOutgoing() && m_shutdownWanted) {
        shutDownNow();
    }
    updateWatch();
    if (m_aboveHighWater && queuedBytes() < kSendQueueLowWater) {
        m_aboveHighWater = false;
        if (m_owner != nullptr) {
            m_owner->connectionDrained(*this);
        }
    }
}

void Connection::inputEnded()
{
    m_inputEnded = true;
    updateWatch();
    if (m_owner != nullptr && !m_broken) {
        m_owner->connectionInputEnded(*this);
    }
}

void Connection::broken(bool reset)
{
    m_broken = true;
    m_idleWatched = false;
    m_loop.clearDeadline(*this);
    if (reset) {
        // Nothing more to read, nothing more can be sent.
        m_inputEnded = true;
        m_hungUp = true;
        dropQueue();
    }
    updateWatch();
    // The feeder paused for this queue must hear that it is gone, or two
    // paused ends of a pair would wait for each other for ever.
    if (m_aboveHighWater && queuedBytes() < kSendQueueLowWater) {
        m_aboveHighWater = false;
        if (m_owner != nullptr) {
            m_owner->connectionDrained(*this);
        }
        if (retired() || m_closing) {
            return;
        }
    }
    if (m_owner != nullptr) {
        m_owner->connectionBroken(*this);
    }
}

void Connection::dropQueue()
{
    m_writeFailed = true;
    clearOutgoing();
}

void Connection::clearOutgoing()
{
    m_queue.clear(m_loop.chunks());
    if (m_pipeSlot != 0) {
        if (piped() > 0) {
            m_loop.pipes().discard(m_pipeSlot);
        } else {
            m_loop.pipes().give(m_pipeSlot);
        }
        m_pipeSlot = 0;
    }
}

void Connection::finishClose(bool abortive)
{
    unpair();
    m_loop.clearDeadline(*this);
    if (m_registered) {
        // Explicitly: a forked child sharing the socket would keep the
        // registration, and with it a pointer to this object, alive.
        m_loop.unwatch(m_fd);
        m_registered = false;
        m_watched = 0;
    }
    if (abortive) {
        // Meant as a reset: the peer read nothing for the whole linger time.
        linger hard { 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(m_fd);
    m_fd = -1;
    clearOutgoing();
    m_loop.retire(*this);
}
