#include "net/name_resolver.h"

#include "net/monotonic_clock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

IpAddresses systemLookup(const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return {};
    }
    IpAddresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) {
            continue;
        }
        sockaddr_storage address {};
        std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
        addresses.push_back(peerKeyOf(address).address);
    }
    freeaddrinfo(found);
    return addresses;
}

std::optional<IpAddresses> addressesWithoutLookup(const std::string& host)
{
    if (const auto address = parseIpAddress(host)) {
        return IpAddresses { *address };
    }
    // "localhost" and "localhost." in any case, as the hosts file gives it.
    const std::size_t length = host.size() - (!host.empty() && host.back() == '.' ? 1 : 0);
    if (length == 9 && strncasecmp(host.c_str(), "localhost", length) == 0) {
        return IpAddresses { kIpv6Loopback, kIpv4Loopback };
    }
    if (host.empty() || host.find_first_of(":%[]") != std::string::npos) {
        return IpAddresses {};
    }
    return std::nullopt;
}

IpAddresses interleaveFamilies(const IpAddresses& addresses)
{
    IpAddresses first;
    IpAddresses second;
    for (const IpAddress& address : addresses) {
        if (std::find(first.begin(), first.end(), address) != first.end()
            || std::find(second.begin(), second.end(), address) != second.end()) {
            continue;
        }
        (first.empty() || first.front().isIpv4() == address.isIpv4() ? first : second).push_back(address);
    }
    IpAddresses ordered;
    ordered.reserve(first.size() + second.size());
    for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) {
            ordered.push_back(first[i]);
        }
        if (i < second.size()) {
            ordered.push_back(second[i]);
        }
    }
    return ordered;
}

// What the callers and the lookup threads share. A thread holds its own
// reference, so one stuck in a lookup at exit, or after its resolver went,
// still writes into something alive.
struct NameResolver::State : std::enable_shared_from_this<NameResolver::State> {
    struct Request {
        std::uint64_t id;
        std::string host;
        std::int64_t deadline;
        Done done;
    };

    explicit State(Options given)
        : options(std::move(given))
    {
    }

    static void work(std::shared_ptr<State> state);
    std::uint64_t enqueue(const std::string& host, std::int64_t deadline, Done done);
    void drop(std::uint64_t id);

    const Options options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> pending;
    // Running lookups whose caller still waits for the answer.
    std::unordered_map<std::uint64_t, Done> running;
    std::uint64_t lastId = 0;
    int threads = 0;
    int idle = 0;
    bool closed = false;
};

void NameResolver::State::work(std::shared_ptr<State> state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->closed || !state->pending.empty(); });
        --state->idle;
        if (state->closed) {
            break;
        }
        Request request = std::move(state->pending.front());
        state->pending.pop_front();
        if (request.deadline <= monotonicNanos()) {
            // Its caller stops waiting about now: no thread is spent on it.
            request.done(request.id, IpAddresses {});
            continue;
        }
        state->running.emplace(request.id, std::move(request.done));
        lock.unlock();
        const IpAddresses addresses = state->options.lookUp(request.host);
        lock.lock();
        const auto waiting = state->running.find(request.id);
        if (waiting != state->running.end()) {
            const Done done = std::move(waiting->second);
            state->running.erase(waiting);
            done(request.id, addresses);
        }
    }
    --state->threads;
}

std::uint64_t NameResolver::State::enqueue(const std::string& host, std::int64_t deadline, Done done)
{
    // Called with the lock held. Lookups whose callers have stopped waiting
    // go first, so that while every thread is stuck the queue holds only
    // lookups someone still waits for.
    const std::int64_t now = monotonicNanos();
    std::erase_if(pending, [&](Request& late) {
        if (late.deadline > now) {
            return false;
        }
        late.done(late.id, IpAddresses {});
        return true;
    });
    const std::uint64_t id = ++lastId;
    pending.push_back(Request { id, host, deadline, std::move(done) });
    if (idle == 0 && threads < options.threads) {
        try {
            std::thread(&State::work, shared_from_this()).detach();
            ++threads;
        } catch (const std::system_error&) {
            // No thread to be had now: the lookup waits for a running one,
            // or for its deadline, and the next lookup tries again.
        }
    } else {
        wake.notify_one();
    }
    return id;
}

void NameResolver::State::drop(std::uint64_t id)
{
    // Called with the lock held. A running lookup goes on; its answer finds
    // nobody waiting.
    if (running.erase(id) != 0) {
        return;
    }
    const auto queued = std::find_if(pending.begin(), pending.end(), [&](const Request& r) { return r.id == id; });
    if (queued != pending.end()) {
        pending.erase(queued);
    }
}

NameResolver::NameResolver()
    : NameResolver(Options {})
{
}

NameResolver::NameResolver(Options options)
    : m_state(std::make_shared<State>(std::move(options)))
{
}

NameResolver::~NameResolver()
{
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->pending.clear();
    m_state->running.clear();
    m_state->wake.notify_all();
}

NameResolver& NameResolver::processWide()
{
    static auto* resolver = new NameResolver;
    return *resolver;
}

std::uint64_t NameResolver::start(const std::string& host, std::int64_t deadline, Done done)
{
    std::lock_guard lock(m_state->mutex);
    return m_state->enqueue(host, deadline, std::move(done));
}

void NameResolver::cancel(std::uint64_t id)
{
    std::lock_guard lock(m_state->mutex);
    m_state->drop(id);
}

IpAddresses NameResolver::resolve(const std::string& host, std::int64_t deadline)
{
    if (auto addresses = addressesWithoutLookup(host)) {
        return *addresses;
    }
    // The answer is written under the resolver's lock, which the wait below
    // holds whenever it looks: no lock of our own, and after the cancel
    // nothing writes into these locals any more.
    std::condition_variable answered;
    bool finished = false;
    IpAddresses found;
    std::unique_lock lock(m_state->mutex);
    const std::uint64_t id = m_state->enqueue(host, deadline, [&](std::uint64_t, const IpAddresses& addresses) {
        found = addresses;
        finished = true;
        answered.notify_one();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - monotonicNanos());
    if (!answered.wait_until(lock, until, [&] { return finished; })) {
        m_state->drop(id);
    }
    return found;
}

std::size_t NameResolver::queued() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pending.size();
}

std::size_t NameResolver::running() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running.size();
}
