#include "net/name_lookups.h"

#include "net/event_loop_impl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Enough for a few slow names at once; a flood of lookups waits its turn,
// each still bounded by its own connect timeout.
constexpr int kMaxThreads = 4;

std::optional<in_addr> lookUp(const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    std::optional<in_addr> address;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            break;
        }
    }
    freeaddrinfo(found);
    return address;
}

} // namespace

// What the loop and the worker threads share. A worker holds its own
// reference, so a lookup that outlives the loop (a slow name server at exit)
// still writes into something alive; the eventfd closes with the last owner.
struct NameLookups::Shared {
    struct Request {
        std::uint64_t id;
        std::string host;
    };
    struct Answer {
        std::uint64_t id;
        std::optional<in_addr> address;
    };

    explicit Shared(int fd)
        : eventFd(fd)
    {
    }
    ~Shared() { ::close(eventFd); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void work(std::shared_ptr<Shared> shared);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> pending;
    std::vector<Answer> answers;
    const int eventFd;
    int threads = 0;
    int idle = 0;
    bool closed = false;
};

void NameLookups::Shared::work(std::shared_ptr<Shared> shared)
{
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->wake.wait(lock, [&] { return shared->closed || !shared->pending.empty(); });
        --shared->idle;
        if (shared->closed) {
            break;
        }
        Request request = std::move(shared->pending.front());
        shared->pending.pop_front();
        lock.unlock();
        std::optional<in_addr> address = lookUp(request.host);
        lock.lock();
        if (shared->closed) {
            break;
        }
        shared->answers.push_back(Answer { request.id, address });
        const std::uint64_t one = 1;
        // Never blocks: the counter only overflows after 2^64 - 1 answers.
        while (::write(shared->eventFd, &one, sizeof one) < 0 && errno == EINTR) { }
    }
    --shared->threads;
}

std::unique_ptr<NameLookups> NameLookups::open(EventLoop::Impl& loop)
{
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<NameLookups> lookups(new NameLookups(loop, std::make_shared<Shared>(fd)));
    if (!loop.watch(fd, *lookups, EPOLLIN)) {
        return nullptr;
    }
    return lookups;
}

NameLookups::NameLookups(EventLoop::Impl& loop, std::shared_ptr<Shared> shared)
    : m_loop(loop)
    , m_shared(std::move(shared))
{
}

NameLookups::~NameLookups()
{
    m_loop.unwatch(m_shared->eventFd);
    std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
    m_shared->pending.clear();
    m_shared->wake.notify_all();
}

std::uint64_t NameLookups::start(const std::string& host, LookupWaiter& waiter)
{
    const std::uint64_t id = ++m_lastId;
    m_waiters.emplace(id, &waiter);
    std::lock_guard lock(m_shared->mutex);
    m_shared->pending.push_back(Shared::Request { id, host });
    if (m_shared->idle == 0 && m_shared->threads < kMaxThreads) {
        ++m_shared->threads;
        std::thread(&Shared::work, m_shared).detach();
    } else {
        m_shared->wake.notify_one();
    }
    return id;
}

void NameLookups::cancel(std::uint64_t id)
{
    m_waiters.erase(id);
}

void NameLookups::onEvents(std::uint32_t)
{
    std::uint64_t count = 0;
    while (::read(m_shared->eventFd, &count, sizeof count) < 0 && errno == EINTR) { }
    std::vector<Shared::Answer> answers;
    {
        std::lock_guard lock(m_shared->mutex);
        answers.swap(m_shared->answers);
    }
    // The lock is not held here: a waiter's handler may start lookups.
    for (const Shared::Answer& answer : answers) {
        const auto found = m_waiters.find(answer.id);
        if (found == m_waiters.end()) {
            continue; // cancelled meanwhile
        }
        LookupWaiter* waiter = found->second;
        m_waiters.erase(found);
        waiter->lookupDone(answer.address);
    }
}
