#include "net/name_lookups.h"

#include "net/event_loop_impl.h"
#include "net/name_resolver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

std::unique_ptr<NameLookups> NameLookups::open(EventLoop::Impl& loop, NameResolver& resolver)
{
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<NameLookups> lookups(new NameLookups(resolver, fd));
    if (!loop.watch(fd, *lookups, EPOLLIN)) {
        return nullptr;
    }
    return lookups;
}

NameLookups::NameLookups(NameResolver& resolver, int eventFd)
    : m_resolver(resolver)
    , m_eventFd(eventFd)
{
}

NameLookups::~NameLookups()
{
    // Once cancelled, no resolver thread writes into this object again;
    // closing the eventfd takes it out of the loop's set.
    for (const auto& [id, waiter] : m_waiters) {
        m_resolver.cancel(id);
    }
    ::close(m_eventFd);
}

std::uint64_t NameLookups::start(const std::string& host, std::int64_t deadline, LookupWaiter& waiter)
{
    // Runs on a resolver thread, under the resolver's lock: short, and the
    // answers' lock is never held while calling the resolver.
    const std::uint64_t id = m_resolver.start(host, deadline, [this](std::uint64_t done, const IpAddresses& addresses) {
        {
            std::lock_guard lock(m_answersMutex);
            m_answers.push_back(Answer { done, addresses });
        }
        const std::uint64_t one = 1;
        // Never blocks: the counter only overflows after 2^64 - 1 answers.
        while (::write(m_eventFd, &one, sizeof one) < 0 && errno == EINTR) { }
    });
    m_waiters.emplace(id, &waiter);
    return id;
}

void NameLookups::cancel(std::uint64_t id)
{
    m_waiters.erase(id);
    m_resolver.cancel(id);
}

void NameLookups::onEvents(std::uint32_t)
{
    std::uint64_t count = 0;
    while (::read(m_eventFd, &count, sizeof count) < 0 && errno == EINTR) { }
    std::vector<Answer> answers;
    {
        std::lock_guard lock(m_answersMutex);
        answers.swap(m_answers);
    }
    // The lock is not held here: a waiter's handler may start lookups.
    for (const Answer& answer : answers) {
        const auto found = m_waiters.find(answer.id);
        if (found == m_waiters.end()) {
            continue; // cancelled meanwhile
        }
        LookupWaiter* waiter = found->second;
        m_waiters.erase(found);
        waiter->lookupDone(answer.addresses);
    }
}
