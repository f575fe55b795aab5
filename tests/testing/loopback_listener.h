#pragma once

#include "net/socket_address.h"
#include "testing/loopback_peer.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// A listening socket on a loopback address of either family, for a target or
// a port owner other than the program's own components.
class LoopbackListener {
public:
    // Listens on `address` (127.0.0.1 unless given; "::1", "::" for both
    // families) at `port`, 0 letting the kernel choose. Without `reuseAddress` no other socket may bind the port
    // on any address while this one listens. ok() tells whether it listens.
    explicit LoopbackListener(
        const char* address = "127.0.0.1", std::uint16_t port = 0, int backlog = 64, bool reuseAddress = false);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return m_fd >= 0; }
    std::uint16_t port() const { return m_port; }

    // A connection waiting to be accepted, or none when none is there yet:
    // as a peer to pump, as a non-blocking socket, or as a blocking one.
    std::optional<LoopbackPeer> accept();
    int acceptOne();
    int acceptNow();

    // Connects clients that are never accepted until one no longer completes:
    // from then on a connect to this port waits until it times out. Answers
    // false when the backlog never filled within `attempts` connects.
    bool fillBacklog(int attempts = 64);

    void close();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    IpAddress m_address;
    std::vector<int> m_clients;
};

// A listener on 127.0.0.1 (or `address`) that accepts nothing, its backlog
// full: a further connect to it waits unanswered until its timeout. Made at
// once, unlike fillBacklog, which waits to see a connect hang.
class DeadTarget {
public:
    // On `port`, 0 letting the kernel choose; port() answers 0 when it could
    // not listen there.
    explicit DeadTarget(std::uint16_t port = 0, const char* address = "127.0.0.1");
    std::uint16_t port() const { return m_listener.port(); }

private:
    LoopbackListener m_listener;
    std::deque<LoopbackPeer> m_fillers;
};
