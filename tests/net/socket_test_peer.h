#pragma once

#include "net/client_component.h"
#include "net/event_loop.h"
#include "net/server_component.h"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

// The far end of a component's connection in a test: a plain non-blocking
// socket on 127.0.0.1 that the test drives by hand, from inside runUntil's
// condition, so the loop and the peer share one thread.
class RawPeer {
public:
    static RawPeer connectTo(std::uint16_t port);
    explicit RawPeer(int fd);
    RawPeer(RawPeer&& other) noexcept;
    RawPeer& operator=(RawPeer&& other) noexcept;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer();

    int fd() const { return m_fd; }
    std::uint16_t localPort() const;

    // Bytes to write as the kernel takes them.
    void queue(const std::vector<std::uint8_t>& bytes);
    std::size_t unsent() const { return m_outgoing.size() - m_sent; }
    // Writes what it can, then reads what is there (unless reading is off).
    void pump();
    void setReading(bool reading) { m_reading = reading; }
    // At most this many bytes are read per pump (0: no limit), for a slow reader.
    void setReadLimit(std::size_t bytes) { m_readLimit = bytes; }

    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void resetClose();
    void close();

    std::vector<std::uint8_t> received;
    bool endOfStream = false;
    bool wasReset = false;

private:
    int m_fd = -1;
    std::vector<std::uint8_t> m_outgoing;
    std::size_t m_sent = 0;
    bool m_reading = true;
    std::size_t m_readLimit = 0;
};

// A listening socket on 127.0.0.1 with a port the kernel chose.
class RawListener {
public:
    explicit RawListener(int backlog = 16);
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::uint16_t port() const { return m_port; }
    std::optional<RawPeer> accept();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A listener on 127.0.0.1 that accepts nothing, its backlog full: a further
// connect to it waits unanswered until its timeout.
class DeadTarget {
public:
    DeadTarget();
    std::uint16_t port() const { return m_listener.port(); }

private:
    RawListener m_listener { 0 };
    std::deque<RawPeer> m_fillers;
};

// A port nobody listens on right now (bound to 0, read back, released).
std::uint16_t unusedPort();

// 127.0.0.1:`port`.
sockaddr_in loopback(std::uint16_t port);

// Writes a fresh unused port into the server until it listens.
bool listenOnSomePort(ServerComponent& server);

// Starts a connect and runs the loop until it has ended; answers connected().
bool connectAndWait(EventLoop& loop, ClientComponent& client, const GbkText& address, std::int32_t port);

// Position-dependent bytes, so that lost, doubled or reordered bytes show.
std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed);
bool matchesPattern(const std::vector<std::uint8_t>& bytes, std::uint32_t seed);
// A 64-bit FNV-1a digest, to compare large transfers.
std::uint64_t digestOf(const std::vector<std::uint8_t>& bytes);

inline std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return { text.begin(), text.end() };
}

inline constexpr std::chrono::milliseconds kWait { 10000 };
