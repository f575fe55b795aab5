#include "net/socket_loops.h"

#include <sched.h>

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

SocketLoops::SocketLoops(std::size_t count, std::size_t splicePipes, NameResolver& resolver)
{
    if (count == 0) {
        throw std::invalid_argument("SocketLoops: no loop");
    }
    m_loops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        m_loops.push_back(std::make_unique<EventLoop>(splicePipes, resolver));
    }
    m_threads.reserve(count);
    for (auto& loop : m_loops) {
        m_threads.emplace_back([&loop = *loop] { loop.runUntilStopped(); });
    }
}

SocketLoops::~SocketLoops()
{
    for (auto& loop : m_loops) {
        loop->stop();
    }
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void SocketLoops::runOnEach(const std::function<void(std::size_t index)>& task)
{
    // From a loop's own thread this would wait for a task queued behind the
    // wait itself.
    assert(!currentLoop() && "runOnEach from a socket loop's own thread");
    std::mutex lock;
    std::condition_variable allDone;
    std::size_t left = m_loops.size();
    for (std::size_t i = 0; i < m_loops.size(); ++i) {
        m_loops[i]->post([&, i] {
            task(i);
            // Notified under the lock: the waiter may return, and these
            // locals go, as soon as it sees the count reach zero.
            const std::lock_guard<std::mutex> hold(lock);
            if (--left == 0) {
                allDone.notify_one();
            }
        });
    }
    std::unique_lock<std::mutex> hold(lock);
    allDone.wait(hold, [&] { return left == 0; });
}

std::optional<std::size_t> SocketLoops::currentLoop() const
{
    const std::thread::id self = std::this_thread::get_id();
    for (std::size_t i = 0; i < m_threads.size(); ++i) {
        if (m_threads[i].get_id() == self) {
            return i;
        }
    }
    return std::nullopt;
}

std::size_t defaultRelayThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}
