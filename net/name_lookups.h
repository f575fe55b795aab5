#pragma once

#include "net/event_loop.h"
#include "net/name_resolver.h"
#include "net/socket_pollable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Told, from the loop, how one lookup ended.
class LookupWaiter {
public:
    virtual void lookupDone(const IpAddresses& addresses) = 0;

protected:
    ~LookupWaiter() = default;
};

// A loop's side of the resolver: the answers of its lookups come back from
// the resolver's threads through an eventfd that the loop watches, and are
// handed to their waiters on the loop's thread. A cancelled lookup's answer
// never reaches its waiter.
class NameLookups final : public Pollable {
public:
    // Answers nullptr when the eventfd cannot be made or watched.
    static std::unique_ptr<NameLookups> open(EventLoop::Impl& loop, NameResolver& resolver);
    // Cancels what is still under way, so no answer arrives afterwards.
    ~NameLookups() override;
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The addresses of the name `host`, looked up until `deadline`
    // (monotonicNanos); answers the lookup's id (never 0).
    std::uint64_t start(const std::string& host, std::int64_t deadline, LookupWaiter& waiter);
    void cancel(std::uint64_t id);

    void onEvents(std::uint32_t events) override;

private:
    struct Answer {
        std::uint64_t id;
        IpAddresses addresses;
    };

    NameLookups(NameResolver& resolver, int eventFd);

    NameResolver& m_resolver;
    const int m_eventFd;
    // Only the loop's thread touches the waiters.
    std::unordered_map<std::uint64_t, LookupWaiter*> m_waiters;
    // Written by the resolver's threads.
    std::mutex m_answersMutex;
    std::vector<Answer> m_answers;
};
