#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The clients and targets of a relay test: plain non-blocking sockets on
// 127.0.0.x that the test drives from inside the loop's wait condition, so
// the relay and its peers share one thread and every test is deterministic.
class TestPeer {
public:
    // Connects from `fromAddress` (any 127.0.0.x) to 127.0.0.1:port. A
    // `fromPort` of 0 lets the kernel choose; another is shared, so that two
    // peers can carry one client text to two listeners.
    TestPeer(std::uint16_t port, const char* fromAddress, std::uint16_t fromPort = 0);
    // Takes an accepted socket.
    explicit TestPeer(int fd);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // "a.b.c.d:port" of our end: what the relay's server calls this client.
    std::string clientText() const;

    // Bytes to write as the kernel takes them; then, if asked, our end of
    // stream.
    void send(const std::vector<std::uint8_t>& bytes);
    void endAfterSending();
    std::size_t unsent() const { return m_outgoing.size() - m_sent; }
    bool ended() const { return m_ended; }

    // Writes what it can, then reads what is there unless reading is off.
    void pump();
    void setReading(bool reading) { m_reading = reading; }

    // Ends the connection with a reset instead of an orderly close.
    void reset();
    void close();

    std::vector<std::uint8_t> received;
    bool endOfStream = false; // the peer's FIN, or a reset
    bool wasReset = false;

private:
    int m_fd = -1;
    std::vector<std::uint8_t> m_outgoing;
    std::size_t m_sent = 0;
    bool m_reading = true;
    bool m_endWanted = false;
    bool m_ended = false;
};

// A listener on 127.0.0.1 with a port the kernel chose.
class TestListener {
public:
    explicit TestListener(int backlog = 64);
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    std::uint16_t port() const { return m_port; }
    // An accepted socket, or -1 when none waits.
    int acceptOne();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A port on 127.0.0.1 that nobody listens on at the moment of asking.
std::uint16_t freePort();

// Pseudo-random bytes from a seed, and a digest to compare megabytes by.
std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed);
std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes);
