#pragma once

#include "net/event_loop.h"
#include "net/socket_pollable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

struct in_addr;

// Told, from the loop, how one lookup ended.
class LookupWaiter {
public:
    virtual void lookupDone(const std::optional<in_addr>& address) = 0;

protected:
    ~LookupWaiter() = default;
};

// Host names looked up on a few worker threads, never on the event thread:
// a name server that does not answer must not hold the loop. Answers come
// back through an eventfd that the loop watches. A lookup that is cancelled
// (its connect gave up or was dropped) may still run to its end on its
// thread; its answer is thrown away.
class NameLookups final : public Pollable {
public:
    // Answers nullptr when the eventfd cannot be made or watched.
    static std::unique_ptr<NameLookups> open(EventLoop::Impl& loop);
    ~NameLookups() override;
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The first IPv4 address of `host`; answers the lookup's id (never 0).
    std::uint64_t start(const std::string& host, LookupWaiter& waiter);
    void cancel(std::uint64_t id);

    void onEvents(std::uint32_t events) override;

private:
    struct Shared;
    NameLookups(EventLoop::Impl& loop, std::shared_ptr<Shared> shared);

    EventLoop::Impl& m_loop;
    std::shared_ptr<Shared> m_shared;
    std::unordered_map<std::uint64_t, LookupWaiter*> m_waiters;
    std::uint64_t m_lastId = 0;
};
