#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The far end of a connection in a test: a plain non-blocking socket on
// 127.0.0.x that the test drives by hand, typically from inside the event
// loop's wait condition, so that the loop and its peers share one thread and
// every test is deterministic.
class LoopbackPeer {
public:
    // Starts a connect to `address`:`port` (it completes as the peer is pumped).
    static LoopbackPeer connectTo(std::uint16_t port, const char* address = "127.0.0.1");
    // Connects from `fromAddress` (any 127.0.0.x) to 127.0.0.1:`port`. A
    // `fromPort` of 0 lets the kernel choose; another is shared, so that two
    // peers can carry one client text to two listeners.
    LoopbackPeer(std::uint16_t port, const char* fromAddress, std::uint16_t fromPort = 0);
    // Takes an accepted socket.
    explicit LoopbackPeer(int fd);
    LoopbackPeer(LoopbackPeer&& other) noexcept;
    LoopbackPeer& operator=(LoopbackPeer&& other) noexcept;
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    ~LoopbackPeer();

    int fd() const { return m_fd; }
    std::uint16_t localPort() const;
    // "a.b.c.d:port" of our end: what a server calls this client.
    std::string clientText() const;

    // Bytes to write as the kernel takes them; then, if asked, our end of
    // stream.
    void send(const std::vector<std::uint8_t>& bytes);
    void endAfterSending();
    std::size_t unsent() const { return m_outgoing.size() - m_sent; }
    bool ended() const { return m_ended; }

    // Writes what it can, then reads what is there (unless reading is off).
    void pump();
    void setReading(bool reading) { m_reading = reading; }
    // At most this many bytes are read per pump (0: no limit), for a slow reader.
    void setReadLimit(std::size_t bytes) { m_readLimit = bytes; }

    // Whether the connect has completed, and whether everything written so
    // far has reached the other end's socket (so that it is readable there).
    bool connected() const;
    bool delivered() const;

    // Ends our sending side now, whatever is still queued.
    void shutdownWrite();
    // Ends the connection with a reset instead of an orderly close.
    void reset();
    void close();

    std::vector<std::uint8_t> received;
    bool endOfStream = false; // the peer's end of stream, or a reset
    bool wasReset = false;

private:
    int m_fd = -1;
    std::vector<std::uint8_t> m_outgoing;
    std::size_t m_sent = 0;
    bool m_reading = true;
    std::size_t m_readLimit = 0;
    bool m_endWanted = false;
    bool m_ended = false;
};

// connected() and delivered() of every peer, to wait for.
bool allConnected(const std::vector<LoopbackPeer>& peers);
bool allDelivered(const std::vector<LoopbackPeer>& peers);
