#pragma once

#include "net/event_loop_impl.h"
#include "net/socket_address.h"
#include "net/socket_connection_state.h"
#include "net/socket_pollable.h"
#include "net/socket_send_queue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

class Connection;
class RelayedPair;

// What a component hears from one of its connections. Every call comes from
// the loop (never from inside send(), setReading() or shutdownWrite()), and
// the owner may close the connection, or anything else, from inside it.
class ConnectionOwner {
public:
    virtual void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) = 0;
    // `bytes` more were read and handed to the connection this one forwards
    // to, inside the kernel: only their count is ours to see.
    virtual void connectionForwarded(Connection& connection, std::size_t bytes) = 0;
    // The peer ended its sending side, after all the data it sent. The
    // connection can still send.
    virtual void connectionInputEnded(Connection& connection) = 0;
    // A reset or error, or the idle timeout of a half-closed connection:
    // nothing more is handed to the owner, and what was queued is dropped (a
    // reset) or stays for the close (a timeout). Raised once.
    virtual void connectionBroken(Connection& connection) = 0;
    // The queue fell below the low-water mark (or was dropped) after a send
    // had taken it to the high one.
    virtual void connectionDrained(Connection& connection) = 0;

protected:
    ~ConnectionOwner() = default;
};

// One connected non-blocking TCP socket with its send queue. Idle, it is this
// object alone: no buffer, no block of the queue, no pipe. Everything it uses
// besides belongs to its loop, so each loop's connections stand on their own.
//
// Its outgoing stream is a pipe, then the queue: bytes another connection
// spliced into its pipe leave ahead of anything sent later, and every count
// (queuedBytes, the marks, the FIN after delivery, the close without loss)
// takes both in.
//
// Where it stands is a ConnectionState. The two ways a connection ends are
// each written in one file: socket_connection_half_close.cpp (the peer's end
// passed to the owner, our FIN after the queue, the idle timeout) and
// socket_connection_close.cpp (close without loss).
class Connection final : public Pollable {
public:
    // How the descriptor stands with the loop when it is taken over.
    enum class Watched : bool {
        no,
        // Registered by whoever made it (a connect): the registration is
        // handed over, pointed at the connection, not made anew.
        already,
    };
    // Takes over `fd`; answers nullptr (with fd closed) when it cannot be
    // watched. `idleTimeout` is the half-close idle timeout.
    static Connection* open(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner,
        std::chrono::milliseconds idleTimeout, Watched watched = Watched::no);
    ~Connection() override;

    PeerKey peer() const { return m_peer; }
    // The relayed pair this connection is one side of, if any: its events
    // reach the pair without a look-up (as a handle carries its data).
    RelayedPair* pair() const { return m_pair; }
    void setPair(RelayedPair* pair) { m_pair = pair; }

    // How bytes handed to send() leave.
    enum class Send : bool {
        now,
        // The caller ends the write side (shutdownWrite or close) before it
        // returns to the loop: the kernel holds the bytes for the FIN, and
        // both go in one segment instead of two. Should the end not come, the
        // loop pushes them out after the batch.
        beforeEnd,
    };
    // Writes at once what the kernel takes and queues the rest, in order.
    // Bytes for a connection that was reset, or whose write side is shut (or
    // about to be), are dropped.
    void send(std::span<const std::uint8_t> bytes, Send how = Send::now);
    // Inside connectionData: the peer's end of stream came right behind
    // these bytes, so connectionInputEnded follows at once unless the owner
    // stops the reading.
    bool endFollowsData() const { return m_shortRecv && m_state.input == Input::peerEnded; }
    std::size_t queuedBytes() const { return m_queue.size() + piped(); }
    void setReading(bool reading);
    // Sends FIN once the queue is delivered; reading goes on.
    void shutdownWrite();
    // From now on the connection is given up after the idle timeout passes
    // without a byte read or written (the peer has ended its input).
    void watchIdle();

    // Pairs the two connections both ways: from now on, whenever the other
    // one has nothing queued, what either reads goes straight into the
    // other's pipe and socket without entering the process, and the owner
    // hears connectionForwarded instead of connectionData; otherwise (no
    // pipe to be had, bytes queued there) it reads as before. A connection
    // has one partner at most; closing either ends the pairing, and so does
    // pairWith(nullptr).
    void pairWith(Connection* partner);

    // Leaves the owner and closes without loss: the queue is delivered, the
    // write side shut down, and input read and dropped until the peer's end
    // of stream, or a linger time without progress (then a reset). The loop
    // owns it from here on and the caller forgets it.
    void close();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;
    void onReady() override;

private:
    using Input = ConnectionState::Input;
    using Output = ConnectionState::Output;
    using Life = ConnectionState::Life;

    static constexpr int kReadsPerWakeup = 4;

    Connection(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner, std::uint32_t idleTimeoutMs);

    bool canRead() const { return m_state.canRead(m_reading); }
    std::uint32_t piped() const { return m_pipeSlot != 0 ? m_loop.pipes().bytes(m_pipeSlot) : 0; }
    bool hasOutgoing() const { return !m_queue.empty() || piped() > 0; }
    void updateWatch();

    // Events, sending and breaks (socket_connection.cpp).
    // What the kernel said of the input: it is waiting, and whether the
    // peer's end is behind it.
    void noteInput(std::uint32_t events);
    // A hang-up or error while the input is not being read.
    void hungUpUnread(std::uint32_t events);
    void unpair();
    void noteQueueGrown();
    // Bytes held for a FIN that did not come go out now.
    void pushHeld();
    // The owner hears that the queue drained, once per trip above the
    // high-water mark.
    void noticeIfDrained();
    // Output → failed: nothing can leave any more, the queue is gone.
    void writeFailed();
    // The queue and the pipe's contents are gone.
    void clearOutgoing();
    // A reset or error, or the idle timeout: life open → broken.
    void breakOff(bool reset);

    // Reading (socket_connection_read.cpp).
    void readSome();
    // Answers whether the read filled the buffer (so more may be waiting).
    bool readOnce();
    bool forwardOnce(Connection& destination, std::size_t room);
    // The input is over: the end of stream was read, or a read failed.
    void inputOver(bool failed);

    // The outgoing stream (socket_connection_write.cpp).
    // As a destination: room in the pipe for bytes spliced in now, taking a
    // pipe if need be; 0 when they must be copied instead.
    std::size_t pipeRoom();
    // What a source spliced in goes on at once as far as the socket takes it.
    void pushPiped(std::size_t added);
    // Answers false when the connection failed.
    bool writePiped(bool& progressed);
    bool writeOut(); // answers false when the connection failed
    void flush();
    void afterFlush();
    void releaseEmptyPipe();
    void wakeAwaitingPartner();

    // Half-close (socket_connection_half_close.cpp).
    // Input → ended by the peer's end of stream; the owner is told.
    void peerEndRead();
    // Output shutdownWanted → shut once nothing is left to deliver.
    void shutWriteIfDelivered();
    void shutWriteNow();
    void touched();
    void idleTimedOut();

    // Close without loss (socket_connection_close.cpp).
    void advanceClose();
    void closingInputOver(bool reset);
    void resetWhileClosing();
    // Bytes left for the peer: progress against the linger time while
    // closing, and against the idle timeout before.
    void outgoingMoved();
    void lingerFrom(std::int64_t now);
    void lingerExpired();
    // Life closing → closed.
    void finishClose(bool abortive);

    EventLoop::Impl& m_loop;
    ConnectionOwner* m_owner;
    SendQueue m_queue;
    // The connection bytes are forwarded to and from.
    Connection* m_partner = nullptr;
    RelayedPair* m_pair = nullptr;
    PeerKey m_peer;
    int m_fd;
    // One word for two lives: the idle timeout matters only while open
    // (close() stops the idle watch before anything writes m_lastUnsent).
    union {
        std::uint32_t m_idleTimeoutMs;
        // While closing: the kernel's unsent bytes at the last linger check,
        // to tell a slow reader from one that reads nothing.
        std::uint32_t m_lastUnsent;
    };
    // The pool's slot of the pipe bytes are spliced into on their way out,
    // taken only while bytes are in it; 0 when none.
    std::uint32_t m_pipeSlot = 0;
    ConnectionState m_state;
    // The owner's choice: read, or leave the input waiting.
    bool m_reading : 1 = true;
    // The half-close idle deadline is armed, and every byte moved pushes it.
    bool m_idleWatched : 1 = false;
    // A send took the queue to the high-water mark: the owner is owed a
    // connectionDrained once it falls below the low one.
    bool m_aboveHighWater : 1 = false;
    // What the reads know that saves system calls, not where the stream
    // stands.
    // The kernel said input is waiting (bytes, the peer's end, an error) and
    // it has not been read to the end yet: no new edge will come for it.
    bool m_inputReady : 1 = false;
    // The last read was a recv that answered fewer bytes than it asked for.
    bool m_shortRecv : 1 = false;
    // Paired: the last read was small, so the next one copies (a recv, whose
    // short count says the input is used up) instead of splicing.
    bool m_copyNext : 1 = false;
    // A splice into the partner's pipe found no room although the input may
    // hold more: the partner wakes this one once its pipe has moved on.
    bool m_awaitingPipe : 1 = false;
    // Bytes went with MSG_MORE (Send::beforeEnd) and our FIN has not gone
    // yet: they wait in the kernel for it.
    bool m_heldForEnd : 1 = false;
};
