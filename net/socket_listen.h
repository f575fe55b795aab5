#pragma once

#include "net/event_loop_impl.h"
#include "net/socket_address.h"
#include "net/socket_pollable.h"

#include <cstdint>

// Told of every connection a listener accepts; may close the listener, or
// anything else, from inside the call.
class ListenSocketOwner {
public:
    virtual void connectionAccepted(int fd, PeerKey peer) = 0;

protected:
    ~ListenSocketOwner() = default;
};

// A listening socket on one local IPv4 address, or on every one.
class ListenSocket final : public Pollable {
public:
    // Answers nullptr when the address and port cannot be listened on (in
    // use there, not an address of this machine, no right).
    static ListenSocket* open(EventLoop::Impl& loop, ListenSocketOwner& owner, Ipv4Address address, std::uint16_t port);
    ~ListenSocket() override;

    // The loop deletes it after the current batch; the caller forgets it.
    void close();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;

private:
    ListenSocket(EventLoop::Impl& loop, ListenSocketOwner& owner, int fd);
    void rest();

    EventLoop::Impl& m_loop;
    ListenSocketOwner& m_owner;
    int m_fd;
};
