// Half-close: a peer that ends its sending side may still be reading. The
// end is passed on, not taken for a hang-up, and the other direction keeps
// going. For a relayed pair A ↔ B, when A's peer ends its side:
//   1. A reads the end of stream after every byte the peer sent
//      (peerEndRead): A's input is ended, and A's owner hears
//      connectionInputEnded. A's output is untouched.
//   2. The owner asks B to end its sending side (shutdownWrite): B's output
//      goes from open to shutdownWanted, and bytes sent to B from now on are
//      dropped.
//   3. Once B's pipe and queue are delivered (shutWriteIfDelivered, after
//      every flush), B sends its FIN (shutWriteNow): B's output is shut.
//   4. A half-closed connection is watched for idleness (watchIdle): every
//      byte read or written pushes its deadline (touched), and once it passes
//      the connection breaks off (idleTimedOut), so a side that never ends
//      cannot hold the pair for ever.
// A hang-up after our own FIN is then the orderly end of both directions.
#include "net/socket_connection.h"

#include <sys/socket.h>

void Connection::peerEndRead()
{
    m_state.input = Input::ended;
    updateWatch();
    if (m_state.reportsToOwner()) {
        m_owner->connectionInputEnded(*this);
    }
}

void Connection::shutdownWrite()
{
    if (!m_state.owned() || m_state.writeEnding()) {
        return;
    }
    // A failed output stays failed (nothing can leave), but the connection
    // is half-closed all the same and must not sit idle for ever.
    if (m_state.output == Output::open) {
        m_state.output = Output::shutdownWanted;
    }
    watchIdle();
    shutWriteIfDelivered();
}

void Connection::shutWriteIfDelivered()
{
    if (m_state.output == Output::shutdownWanted && !hasOutgoing()) {
        shutWriteNow();
    }
}

void Connection::shutWriteNow()
{
    if (!m_state.mayShutWrite()) {
        return;
    }
    ::shutdown(m_fd, SHUT_WR);
    m_state.output = Output::shut;
    m_heldForEnd = false; // the FIN took them along
}

void Connection::watchIdle()
{
    if (!m_state.mayWatchIdle()) {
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

void Connection::idleTimedOut()
{
    m_idleWatched = false;
    breakOff(false);
}
