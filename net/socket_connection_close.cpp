// Close without loss. Closing a socket with unread input makes the kernel
// reset it, and the peer loses whatever it had not read yet: so close() only
// starts the close, and every later event of the connection comes back to
// advanceClose() for the next step:
//   1. deliver what is piped and queued (flush, on every EPOLLOUT);
//   2. shut down the write side, so the FIN follows the last byte
//      (shutWriteNow);
//   3. read and drop the input until the peer's end of stream (readOnce
//      reads into the discard buffer; closingInputOver);
//   4. close the descriptor (finishClose).
// A reset ends it at once, since nothing we hold can arrive any more. The
// linger time runs from close() and starts again whenever bytes leave; once
// it passes without progress, the peer (which reads nothing) is cut off with
// a reset of our own.
#include "net/socket_connection.h"

#include "net/socket_tuning.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

void Connection::close()
{
    unpair();
    m_owner = nullptr;
    m_state.life = Life::closing;
    m_idleWatched = false;
    m_lastUnsent = 0; // from here on the idle timeout's word
    lingerFrom(monotonicNanos());
    advanceClose();
    if (!retired()) {
        updateWatch(); // now reading, only to drop
    }
}

void Connection::advanceClose()
{
    if (hasOutgoing() && !m_state.outputFailed()) {
        return; // 1. still delivering
    }
    if (m_state.inputEnded() || m_state.outputFailed()) {
        // Nothing unread (or nothing left to protect): closing now loses
        // nothing, and close() alone sends the FIN after what was delivered.
        finishClose(false);
        return;
    }
    shutWriteNow(); // 2.
    // 3. Now the peer's end of stream is awaited, reading and dropping.
    m_lastUnsent = unsentInKernel(m_fd);
}

void Connection::closingInputOver(bool reset)
{
    m_state.input = Input::ended;
    if (reset) {
        writeFailed();
    }
    advanceClose();
}

void Connection::resetWhileClosing()
{
    writeFailed();
    finishClose(false);
}

void Connection::outgoingMoved()
{
    if (m_state.closing()) {
        lingerFrom(monotonicNanos());
    } else {
        touched();
    }
}

void Connection::lingerFrom(std::int64_t now)
{
    m_loop.setDeadline(*this, EventLoop::Impl::Timeline::linger, now + nanosOf(kCloseLingerTime));
}

void Connection::lingerExpired()
{
    // Bytes still leaving the kernel count as progress: a slow reader is
    // given more time, one that reads nothing is cut off.
    const bool delivered = !hasOutgoing() && !m_state.outputFailed();
    const std::uint32_t unsent = delivered ? unsentInKernel(m_fd) : 0;
    if (unsent > 0 && unsent < m_lastUnsent) {
        m_lastUnsent = unsent;
        lingerFrom(monotonicNanos());
        return;
    }
    finishClose(true);
}

void Connection::finishClose(bool abortive)
{
    unpair();
    m_loop.clearDeadline(*this);
    // Events of this batch still pointing here find the connection retired.
    if (abortive) {
        // Meant as a reset: the peer read nothing for the whole linger time.
        linger hard { 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    m_loop.closeWatched(m_fd);
    m_state.life = Life::closed;
    clearOutgoing();
    m_loop.retire(*this);
}
