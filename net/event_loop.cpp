#include "net/event_loop_impl.h"

#include "net/name_lookups.h"
#include "net/name_resolver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

EventLoop::Impl::Impl(std::size_t splicePipes, NameResolver& resolver)
    : m_readBuffer(new std::uint8_t[kReadChunkSize])
    , m_discardBuffer(new std::uint8_t[kDiscardSize])
    , m_pipes(splicePipes)
    , m_resolver(resolver)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    // Each of the loop's own descriptors, made and watched; on a failure
    // those made before go again.
    std::vector<int> made;
    auto own = [&](int fd, Pollable& item, const char* what) {
        if (fd < 0 || !watch(fd, item, EPOLLIN)) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            for (const int earlier : made) {
                ::close(earlier);
            }
            ::close(m_epoll);
            throw std::system_error(error, std::generic_category(), what);
        }
        made.push_back(fd);
        return fd;
    };
    m_timerFd = own(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), m_timer, "timerfd");
    m_wakeFd = own(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), m_wake, "eventfd");
    m_mailboxFd = own(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), m_mailbox, "eventfd");
}

EventLoop::Impl::~Impl()
{
    // The components are gone by now, and with them every listener and
    // connect; what is left is lingering connections, which are simply
    // closed: nobody waits for their bytes any more.
    m_dispatching = true;
    // What is deleted below may still be on the ready list.
    for (Pollable* item : m_ready) {
        item->setReadyQueued(false);
    }
    m_ready.clear();
    constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    while (Pollable* item = list(Timeline::linger).popExpired(kAll)) {
        delete item;
    }
    for (DeadlineList& other : m_deadlines) {
        while (other.popExpired(kAll) != nullptr) { }
    }
    m_dispatching = false;
    purgeRetired();
    m_lookups.reset();
    ::close(m_mailboxFd);
    ::close(m_wakeFd);
    ::close(m_timerFd);
    ::close(m_epoll);
}

bool EventLoop::Impl::watch(int fd, Pollable& item, std::uint32_t events)
{
    epoll_event event {};
    event.events = events;
    event.data.ptr = &item;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    m_registry.watched(&item, fd);
    return true;
}

bool EventLoop::Impl::rewatch(int fd, Pollable& item, std::uint32_t events)
{
    epoll_event event {};
    event.events = events;
    event.data.ptr = &item;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0) {
        return false;
    }
    m_registry.watched(&item, fd);
    return true;
}

void EventLoop::Impl::unwatch(int fd)
{
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::Impl::closeWatched(int& fd)
{
    if (fd < 0) {
        return;
    }
    // Also for one that may not be registered (a connect that failed before
    // its watch): the kernel answers ENOENT, and nothing else changes.
    unwatch(fd);
    ::close(fd);
    fd = -1;
}

void EventLoop::Impl::retire(Pollable& item)
{
    if (item.retired()) {
        return;
    }
    item.markRetired();
    clearDeadline(item);
    m_retired.push_back(&item);
}

void EventLoop::Impl::markReady(Pollable& item)
{
    if (item.readyQueued() || item.retired()) {
        return;
    }
    item.setReadyQueued(true);
    m_ready.push_back(&item);
    if (!m_dispatching) {
        signalWake();
    }
}

void EventLoop::Impl::signalWake()
{
    // Stays signalled for as long as the list has work, so a stream that
    // keeps being cut short for fairness costs no system call per batch.
    const bool wanted = !m_ready.empty();
    if (wanted == m_wakeSignalled) {
        return;
    }
    std::uint64_t value = 1;
    const ssize_t done = wanted ? ::write(m_wakeFd, &value, sizeof value) : ::read(m_wakeFd, &value, sizeof value);
    // A failure leaves the counter as it was; the next batch tries again.
    if (done == static_cast<ssize_t>(sizeof value) || (!wanted && done < 0 && errno == EAGAIN)) {
        m_wakeSignalled = wanted;
    }
}

void EventLoop::Impl::post(std::function<void()> task)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> hold(m_postedLock);
        first = m_posted.empty();
        m_posted.push_back(std::move(task));
    }
    // Only the first of a run of tasks needs to wake the loop: it takes them
    // all at once. Written outside the lock, so a loop that already took the
    // task just wakes once more for nothing.
    if (first) {
        const std::uint64_t one = 1;
        while (::write(m_mailboxFd, &one, sizeof one) < 0 && errno == EINTR) { }
    }
}

void EventLoop::Impl::stop()
{
    m_stopped.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    while (::write(m_mailboxFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

void EventLoop::Impl::Mailbox::onEvents(std::uint32_t)
{
    m_loop.runPosted();
}

void EventLoop::Impl::runPosted()
{
    std::uint64_t count = 0;
    while (::read(m_mailboxFd, &count, sizeof count) < 0 && errno == EINTR) { }
    {
        const std::lock_guard<std::mutex> hold(m_postedLock);
        m_running.swap(m_posted);
    }
    // A task may post more; those wait for the next batch.
    for (std::function<void()>& task : m_running) {
        task();
    }
    m_running.clear();
}

void EventLoop::Impl::runReady()
{
    // Only what was listed before this pass runs in it: an item that asks
    // again (a stream still cut short) waits for the next batch, after the
    // events of everyone else.
    m_readyNow.swap(m_ready);
    for (std::size_t i = 0; i < m_readyNow.size(); ++i) {
        Pollable* item = m_readyNow[i];
        item->setReadyQueued(false);
        if (!item->retired()) {
            item->onReady();
        }
    }
    m_readyNow.clear();
    // Whatever was retired after asking is deleted with this batch.
    std::erase_if(m_ready, [](Pollable* item) {
        if (!item->retired()) {
            return false;
        }
        item->setReadyQueued(false);
        return true;
    });
}

void EventLoop::Impl::setDeadline(Pollable& item, Timeline timeline, std::int64_t at)
{
    list(timeline).insert(item, at);
    armTimer();
}

void EventLoop::Impl::clearDeadline(Pollable& item)
{
    // A deadline that goes away leaves the timer armed for it; the early
    // wakeup finds nothing due and arms for the next one.
    if (DeadlineList* holder = item.deadlineList()) {
        holder->remove(item);
    }
}

NameLookups* EventLoop::Impl::lookups()
{
    if (m_lookups == nullptr) {
        m_lookups = NameLookups::open(*this, m_resolver);
    }
    return m_lookups.get();
}

void EventLoop::Impl::armTimer()
{
    std::int64_t next = -1;
    for (const DeadlineList& deadlines : m_deadlines) {
        const std::int64_t earliest = deadlines.earliest();
        if (earliest >= 0 && (next < 0 || earliest < next)) {
            next = earliest;
        }
    }
    // Only ever moved earlier: a deadline that moved later (a busy connection
    // pushing its idle deadline on every read) costs no system call, just one
    // early wakeup.
    if (next < 0 || (m_armedFor >= 0 && next >= m_armedFor)) {
        return;
    }
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    // An absolute time of zero would disarm the timer.
    const std::int64_t at = std::max<std::int64_t>(next, 1);
    itimerspec spec {};
    spec.it_value.tv_sec = static_cast<time_t>(at / kNanosPerSecond);
    spec.it_value.tv_nsec = static_cast<long>(at % kNanosPerSecond);
    timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
    m_armedFor = next;
}

void EventLoop::Impl::Timer::onEvents(std::uint32_t)
{
    m_loop.onTimer();
}

void EventLoop::Impl::onTimer()
{
    std::uint64_t expirations = 0;
    while (::read(m_timerFd, &expirations, sizeof expirations) < 0 && errno == EINTR) { }
    m_armedFor = -1;
    const std::int64_t current = monotonicNanos();
    // A deadline handler may set or clear deadlines of any item, this list's
    // included, so each list is popped one entry at a time. Work made due
    // "soon" by a handler here waits for the next wakeup, which the timer is
    // armed for at once: a chain of such work cannot hold the loop.
    for (DeadlineList& deadlines : m_deadlines) {
        std::size_t budget = deadlines.size();
        while (budget-- > 0) {
            Pollable* item = deadlines.popExpired(current);
            if (item == nullptr) {
                break;
            }
            item->onDeadline();
        }
    }
    armTimer();
}

void EventLoop::Impl::purgeRetired()
{
    // By index: a destructor only closes its descriptor, but should one ever
    // retire something more, it is appended and deleted in the same walk.
    for (std::size_t i = 0; i < m_retired.size(); ++i) {
        m_registry.purged(m_retired[i]);
        delete m_retired[i];
    }
    m_retired.clear();
}

void EventLoop::Impl::dispatch(int timeoutMs)
{
    if (m_dispatching) {
        return;
    }
    m_dispatching = true;
    epoll_event events[kBatchSize];
    // Work on the ready list is not to wait for a new event.
    const int count = epoll_wait(m_epoll, events, kBatchSize, m_ready.empty() ? timeoutMs : 0);
    for (int i = 0; i < count; ++i) {
        auto* item = static_cast<Pollable*>(events[i].data.ptr);
        m_registry.checkEvent(item, events[i].events);
        // An earlier handler of this batch may have closed it.
        if (!item->retired()) {
            item->onEvents(events[i].events);
        }
    }
    runReady();
    m_dispatching = false;
    signalWake();
    purgeRetired();
}

EventLoop::Impl& loopInside(EventLoop& loop)
{
    return *loop.m_impl;
}

EventLoop::EventLoop()
    : EventLoop(kSplicePipeLimit)
{
}

EventLoop::EventLoop(std::size_t splicePipes)
    : EventLoop(splicePipes, NameResolver::processWide())
{
}

EventLoop::EventLoop(std::size_t splicePipes, NameResolver& resolver)
    : m_impl(std::make_unique<Impl>(splicePipes, resolver))
{
}

EventLoop::~EventLoop() = default;

int EventLoop::descriptor() const
{
    return m_impl->descriptor();
}

void EventLoop::dispatchReady()
{
    m_impl->dispatch(0);
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // `done` may depend on things outside the loop (a test's own sockets),
    // so the loop wakes at least every few milliseconds to ask it again.
    constexpr std::int64_t kPollSliceNs = 10'000'000;
    const std::int64_t deadline = monotonicNanos() + nanosOf(timeout);
    if (m_impl->dispatching()) {
        // Nothing could change while a handler runs: answer at once instead
        // of waiting out the timeout.
        return done();
    }
    while (!done()) {
        const std::int64_t remaining = deadline - monotonicNanos();
        if (remaining <= 0) {
            return false;
        }
        const auto slice = std::min(remaining, kPollSliceNs);
        m_impl->dispatch(static_cast<int>((slice + 999'999) / 1'000'000));
    }
    return true;
}

void EventLoop::post(std::function<void()> task)
{
    m_impl->post(std::move(task));
}

void EventLoop::runUntilStopped()
{
    while (!m_impl->stopped()) {
        m_impl->dispatch(-1);
    }
}

void EventLoop::stop()
{
    m_impl->stop();
}

std::size_t EventLoop::lingeringConnections() const
{
    return m_impl->deadlineCount(Impl::Timeline::linger);
}

std::uint64_t EventLoop::splicedBytes() const
{
    return m_impl->splicedBytes();
}

std::size_t EventLoop::splicePipesInUse() const
{
    return m_impl->pipes().inUse();
}
