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
    // Reached with an open descriptor only when the loop itself goes away
    // (or the registration failed); closing also ends the registration.
    if (m_fd >= 0) {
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
    // The registration never changes; what can change is whether input the
    // kernel already told of may be read now (resumed, or closing and so
    // reading to drop). Its edge is spent, so the loop is asked to come back.
    if (m_fd >= 0 && m_inputReady && wantsInput()) {
        m_loop.markReady(*this);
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
    if (m_inputEnded || m_writeFailed) {
        // Nothing unread (or nothing left to protect): closing now loses
        // nothing, and close() alone sends the FIN after what was delivered.
        finishClose(false);
        return;
    }
    shutDownNow();
    // Now the peer's end of stream is awaited, reading and dropping.
    m_lastUnsent = unsentInKernel(m_fd);
}

void Connection::onEvents(std::uint32_t events)
{
    const bool trouble = (events & (EPOLLERR | EPOLLHUP)) != 0;
    // Edge-triggered: input reported now is not reported again until more
    // comes, so it is remembered until read (a paused connection reads it
    // when resumed).
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        m_inputReady = true;
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        m_peerEnded = true;
    }
    if ((events & EPOLLRDHUP) != 0 && (events & EPOLLERR) == 0) {
        m_peerFinished = true;
    }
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
        // A hang-up is an edge like any other: it does not come back.
        const bool reset = (events & EPOLLERR) != 0 || !m_writeShut || m_writeFailed;
        if (reset && !m_broken) {
            broken(true);
            return;
        }
        if (reset) {
            dropQueue(); // already reported; nothing queued can leave now
        }
        return;
    }
    if ((events & EPOLLOUT) != 0 && hasOutgoing()) {
        flush();
        if (retired()) {
            return;
        }
    }
    if (m_inputReady && wantsInput()) {
        readSome();
    }
}

void Connection::onReady()
{
    if (m_inputReady && wantsInput()) {
        readSome();
    }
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
        const bool filled = readOnce();
        if (retired() || !wantsInput() || !m_inputReady) {
            // Closed, paused (what is left waits for the resume), ended, or
            // read to EAGAIN.
            return;
        }
        if (m_awaitingPipe) {
            return; // input left, waiting for room in the partner's pipe
        }
        if (!filled && !m_peerEnded) {
            // A short read took all there was; more bytes bring a new edge.
            m_inputReady = false;
            return;
        }
        if (!filled && m_peerFinished && m_shortRecv) {
            // The peer's end of stream had come before this read, so
            // everything it sent was waiting and a short read took it all:
            // the next read could only answer the end. A connection whose
            // peer answers and closes saves that call.
            endOfInput(false);
            return;
        }
        // Full, or the peer's end is still to be read behind these bytes.
    }
    // Cut short with input left: the loop comes back after the others.
    m_loop.markReady(*this);
}

bool Connection::readOnce()
{
    m_awaitingPipe = false;
    m_shortRecv = false;
    if (m_partner != nullptr && m_owner != nullptr && !m_closing && !m_broken && !m_copyNext) {
        if (const std::size_t room = m_partner->pipeRoom(); room > 0) {
            return forwardOnce(*m_partner, room);
        }
    }
    const std::span<std::uint8_t> buffer = m_closing ? m_loop.discardBuffer() : m_loop.readBuffer();
    const ssize_t count = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    if (count > 0) {
        m_copyNext = static_cast<std::size_t>(count) < kSpliceWorthwhile;
        m_shortRecv = static_cast<std::size_t>(count) < buffer.size();
        // After a break the owner hears nothing more; the bytes are dropped.
        if (m_owner != nullptr && !m_broken) {
            touched();
            m_owner->connectionData(*this, buffer.first(static_cast<std::size_t>(count)));
        }
        return static_cast<std::size_t>(count) == buffer.size();
    }
    if (count < 0 && errno == EINTR) {
        return true; // the input is still there; the edge is not spent
    }
    if (count < 0 && wouldBlock(errno)) {
        m_inputReady = false;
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
        m_copyNext = moved < kSpliceWorthwhile;
        // The owner may close either side, or both: neither is touched after.
        m_owner->connectionForwarded(*this, moved);
        // Even a short splice may leave input behind (the pipe can run out
        // of slots before bytes): only a read that finds nothing tells.
        return true;
    }
    if (count < 0 && error == EINTR) {
        destination.releaseEmptyPipe();
        return true;
    }
    if (count < 0 && wouldBlock(error)) {
        if (destination.piped() > 0) {
            // A full pipe answers the same as an empty socket: the input is
            // taken as still waiting until the pipe has moved on.
            m_awaitingPipe = true;
        } else {
            destination.releaseEmptyPipe();
            m_inputReady = false;
        }
        return false;
    }
    destination.releaseEmptyPipe();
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
    if (m_fd < 0 || m_closing || m_broken || m_writeFailed || m_shutdownWanted || !m_queue.empty()
        || m_loop.pipes().disabled()) {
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
            wakeAwaitingPartner();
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

void Connection::wakeAwaitingPartner()
{
    if (m_partner != nullptr && m_partner->m_awaitingPipe) {
        m_partner->m_awaitingPipe = false;
        m_partner->updateWatch(); // comes back to its input from the loop
    }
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
        wakeAwaitingPartner();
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
    // No EPOLL_CTL_DEL: the descriptor is ours alone, so closing it takes it
    // out of the set, and events of this batch still pointing here find the
    // connection retired.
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
