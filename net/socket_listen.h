#pragma once

#include "net/event_loop_impl.h"
#include "net/socket_address.h"
#include "net/socket_pollable.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Told of every connection a listener accepts; may close the listener, or
// anything else, from inside the call.
class ListenSocketOwner {
public:
    virtual void connectionAccepted(int fd, PeerKey peer) = 0;

protected:
    ~ListenSocketOwner() = default;
};

// A bound, listening socket on one local address, on every IPv4 one
// ("0.0.0.0"), or on every address of both families ("::"),
// watched by no loop yet. Several loops may watch one (ListenSocket::watchShared); it closes
// when the last of its holders lets it go.
//
// Whichever loop the kernel wakes accepts, but the connections are dealt out
// in turn to the takers, one per loop: a loop that happens to be idle when
// a few long streams connect one after another must not end up carrying
// them all.
class ListenDescriptor {
public:
    struct Taker {
        EventLoop::Impl* loop = nullptr;
        ListenSocketOwner* owner = nullptr;
    };

    // Answers nullptr when the address and port cannot be listened on (in
    // use there, not an address of this machine, no right), with the errno
    // in `error` when given; port 0 takes one the kernel picks.
    static std::shared_ptr<ListenDescriptor> open(const IpAddress& address, std::uint16_t port, int* error = nullptr);
    ~ListenDescriptor();
    ListenDescriptor(const ListenDescriptor&) = delete;
    ListenDescriptor& operator=(const ListenDescriptor&) = delete;

    int fd() const { return m_fd; }
    std::uint16_t port() const;

    // Before any loop watches it: room for `count` takers, each filled by its
    // loop before the watching starts; read-only from then on.
    void reserveTakers(std::size_t count) { m_takers.assign(count, Taker {}); }
    void setTaker(std::size_t slot, Taker taker) { m_takers[slot] = taker; }
    // The taker of the next connection; none when there are no takers.
    const Taker* nextTaker();

private:
    explicit ListenDescriptor(int fd)
        : m_fd(fd)
    {
    }
    int m_fd;
    std::vector<Taker> m_takers;
    std::atomic<std::size_t> m_turn { 0 };
};

// One loop's watch on a listening socket: it accepts what the loop is woken
// for and hands each connection to its owner.
class ListenSocket final : public Pollable {
public:
    // Opens a listener of this loop alone; nullptr (and `error`) as
    // ListenDescriptor::open.
    static ListenSocket* open(EventLoop::Impl& loop, ListenSocketOwner& owner, const IpAddress& address,
        std::uint16_t port, int* error = nullptr);
    // Watches a listener that other loops watch too. Each new connection
    // wakes one of the loops only (EPOLLEXCLUSIVE), so they share the
    // accepting without a thundering herd. Answers nullptr when the loop
    // cannot watch it (no memory).
    static ListenSocket* watchShared(
        EventLoop::Impl& loop, ListenSocketOwner& owner, std::shared_ptr<ListenDescriptor> descriptor);
    ~ListenSocket() override;

    // The loop deletes it after the current batch; the caller forgets it.
    // The socket itself closes once no other loop watches it.
    void close();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;

private:
    ListenSocket(EventLoop::Impl& loop, ListenSocketOwner& owner, std::shared_ptr<ListenDescriptor> descriptor,
        std::uint32_t events);
    void rest();

    EventLoop::Impl& m_loop;
    ListenSocketOwner& m_owner;
    std::shared_ptr<ListenDescriptor> m_descriptor;
    int m_fd;
    std::uint32_t m_events;
    // In the loop's epoll set: not while resting after a shortage.
    bool m_watched = false;
};
