// How a connection reads: copies into the loop's buffer for its owner, or
// splices straight into its partner's pipe, a few reads per wakeup.
#include "net/socket_connection.h"

#include "net/socket_io_result.h"
#include "net/socket_splice.h"
#include "net/socket_tuning.h"

#include <sys/socket.h>

void Connection::readSome()
{
    // A full buffer means more is waiting: take a few more reads now rather
    // than a trip through epoll_wait for each, but few enough that the other
    // connections of the batch get their turn soon.
    for (int round = 0; round < kReadsPerWakeup; ++round) {
        const bool filled = readOnce();
        if (!canRead() || !m_inputReady) {
            // Closed, paused (what is left waits for the resume), ended, or
            // read to EAGAIN.
            return;
        }
        if (m_awaitingPipe) {
            return; // input left, waiting for room in the partner's pipe
        }
        if (!filled && !m_state.peerEndPending()) {
            // A short read took all there was; more bytes bring a new edge.
            m_inputReady = false;
            return;
        }
        if (!filled && m_state.input == Input::peerEnded && m_shortRecv) {
            // The peer's end of stream had come before this read, so
            // everything it sent was waiting and a short read took it all:
            // the next read could only answer the end. A connection whose
            // peer answers and closes saves that call.
            inputOver(false);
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
    if (m_partner != nullptr && m_state.canSpliceOut() && !m_copyNext) {
        if (const std::size_t room = m_partner->pipeRoom(); room > 0) {
            return forwardOnce(*m_partner, room);
        }
    }
    const std::span<std::uint8_t> buffer = m_state.closing() ? m_loop.discardBuffer() : m_loop.readBuffer();
    const IoOutcome read = readSorted([&] { return ::recv(m_fd, buffer.data(), buffer.size(), 0); });
    switch (read.result) {
    case IoResult::moved:
        m_copyNext = read.count < kSpliceWorthwhile;
        m_shortRecv = read.count < buffer.size();
        // After a break the owner hears nothing more; the bytes are dropped.
        if (m_state.reportsToOwner()) {
            touched();
            m_owner->connectionData(*this, buffer.first(read.count));
        }
        return read.count == buffer.size();
    case IoResult::wouldBlock:
        m_inputReady = false;
        return false;
    case IoResult::endOfStream:
    case IoResult::failed:
    case IoResult::unsupported: // not from recv; an error like any other
        inputOver(read.result != IoResult::endOfStream);
        return false;
    }
    return false;
}

bool Connection::forwardOnce(Connection& destination, std::size_t room)
{
    const int pipeEnd = m_loop.pipes().pipe(destination.m_pipeSlot).writeEnd;
    const IoOutcome read = readSorted([&] { return spliceFromSocket(m_fd, pipeEnd, room); });
    switch (read.result) {
    case IoResult::moved:
        touched();
        destination.pushPiped(read.count);
        m_loop.countSpliced(read.count);
        m_copyNext = read.count < kSpliceWorthwhile;
        // The owner may close either side, or both: neither is touched after.
        m_owner->connectionForwarded(*this, read.count);
        // Even a short splice may leave input behind (the pipe can run out
        // of slots before bytes): only a read that finds nothing tells.
        return true;
    case IoResult::wouldBlock:
        if (destination.piped() > 0) {
            // A full pipe answers the same as an empty socket: the input is
            // taken as still waiting until the pipe has moved on.
            m_awaitingPipe = true;
            return false;
        }
        destination.releaseEmptyPipe();
        m_inputReady = false;
        return false;
    case IoResult::unsupported:
        // This kernel cannot splice these sockets: copy from now on.
        destination.releaseEmptyPipe();
        m_loop.pipes().disable();
        return true;
    case IoResult::endOfStream:
    case IoResult::failed:
        destination.releaseEmptyPipe();
        inputOver(read.result == IoResult::failed);
        return false;
    }
    return false;
}

void Connection::inputOver(bool failed)
{
    // After a failed write, the end of stream that follows is the reset's.
    const bool reset = failed || m_state.outputFailed();
    if (m_state.closing()) {
        closingInputOver(reset);
    } else if (reset) {
        breakOff(true);
    } else {
        peerEndRead();
    }
}
