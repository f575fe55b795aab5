#pragma once

#include "net/event_loop_impl.h"
#include "net/socket_address.h"
#include "net/socket_pollable.h"

#include <cstdint>

// Told of every connection a listener accepts; may close the listener, or
// anything else, from inside the call.
class ListenerOwner {
public:
    virtual void connectionAccepted(int fd, PeerKey peer) = 0;

protected:
    ~ListenerOwner() = default;
};

// A listening socket on every local IPv4 address.
class Listener final : public Pollable {
public:
    // Answers nullptr when the port cannot be listened on (in use, no right).
    static Listener* open(EventLoop::Impl& loop, ListenerOwner& owner, std::uint16_t port);
    ~Listener() override;

    // The loop deletes it after the current batch; the caller forgets it.
    void close();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;

private:
    Listener(EventLoop::Impl& loop, ListenerOwner& owner, int fd);
    void rest();

    EventLoop::Impl& m_loop;
    ListenerOwner& m_owner;
    int m_fd;
    bool m_resting = false;
};
