#pragma once

#include "net/event_loop_impl.h"
#include "net/socket_address.h"
#include "net/socket_pollable.h"
#include "net/socket_send_queue.h"

#include <cstddef>
#include <cstdint>
#include <span>

class Connection;

// What a component hears from one of its connections. Every call comes from
// the loop (never from inside send() or setReading()), and the owner may close
// the connection, or anything else, from inside it.
class ConnectionOwner {
public:
    virtual void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) = 0;
    // End of stream or a reset; after data read before it has been handed on.
    virtual void connectionPeerClosed(Connection& connection) = 0;
    // The queue fell below the low-water mark after passing the high one.
    virtual void connectionDrained(Connection& connection) = 0;

protected:
    ~ConnectionOwner() = default;
};

// One connected non-blocking TCP socket with its send queue. Idle, it is this
// object alone: no buffer, no block of the queue.
class Connection final : public Pollable {
public:
    // Takes over `fd`; answers nullptr (with fd closed) when it cannot be watched.
    static Connection* open(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner);
    ~Connection() override;

    PeerKey peer() const { return m_peer; }
    bool peerClosed() const { return m_peerClosed; }

    // Writes at once what the kernel takes and queues the rest, in order.
    // Bytes for a connection that was reset are dropped.
    void send(std::span<const std::uint8_t> bytes);
    std::size_t queuedBytes() const { return m_queue.size(); }
    void setReading(bool reading);

    // Leaves the owner and closes once the queue is delivered or the linger
    // time is over; the loop owns it from here on and the caller forgets it.
    void close();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;

private:
    static constexpr int kReadsPerWakeup = 4;

    Connection(EventLoop::Impl& loop, int fd, PeerKey peer, ConnectionOwner& owner);

    bool wantsInput() const;
    void updateWatch();
    void readSome();
    // Answers whether the read filled the buffer (so more may be waiting).
    bool readOnce();
    void flush();
    void peerGone(bool reset);
    void dropQueue();
    void drainInput();
    void finishClose(bool abortive);

    EventLoop::Impl& m_loop;
    ConnectionOwner* m_owner;
    SendQueue m_queue;
    PeerKey m_peer;
    int m_fd;
    std::uint32_t m_watched = 0;
    bool m_reading : 1 = true;
    bool m_peerClosed : 1 = false;
    // Hang-up or error seen: nothing can be written any more.
    bool m_hungUp : 1 = false;
    bool m_writeFailed : 1 = false;
    bool m_closing : 1 = false;
    bool m_aboveHighWater : 1 = false;
};
