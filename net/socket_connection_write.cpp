// A connection's outgoing stream: first what a partner spliced into its pipe,
// then its queue, flushed as the socket takes them.
#include "net/socket_connection.h"

#include "net/socket_io_result.h"
#include "net/socket_splice.h"
#include "net/socket_tuning.h"

#include <sys/socket.h>
#include <sys/uio.h>

std::size_t Connection::pipeRoom()
{
    // Bytes spliced in would overtake what is queued.
    if (!m_state.canTakeSplice() || !m_queue.empty() || m_loop.pipes().disabled()) {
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
        writeFailed();
    } else if (progressed) {
        touched();
    }
    noteQueueGrown();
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
        const IoOutcome sent = writeSorted([&] { return spliceToSocket(readEnd, m_fd, pipes.bytes(m_pipeSlot)); });
        if (sent.result == IoResult::failed) {
            return false;
        }
        if (sent.result != IoResult::moved) {
            return true; // the kernel buffer is full; EPOLLOUT says when it has room
        }
        progressed = true;
        pipes.setBytes(m_pipeSlot, pipes.bytes(m_pipeSlot) - static_cast<std::uint32_t>(sent.count));
        wakeAwaitingPartner();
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
        writeFailed();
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
        const IoOutcome sent = writeSorted([&] { return ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent.result == IoResult::failed) {
            ok = false;
            break;
        }
        if (sent.result != IoResult::moved) {
            break; // the kernel buffer is full; EPOLLOUT says when it has room
        }
        progressed = true;
        m_queue.consume(sent.count, m_loop.chunks());
        if (sent.count < offered) {
            break; // as full, without asking again
        }
    }
    if (progressed) {
        outgoingMoved();
    }
    return ok;
}

void Connection::afterFlush()
{
    if (m_state.closing()) {
        advanceClose();
        return;
    }
    shutWriteIfDelivered();
    updateWatch();
    noticeIfDrained();
}
