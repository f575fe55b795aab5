#include "commands/command_workers.h"

#include <algorithm>

namespace {

constexpr std::chrono::milliseconds kPumpInterval { 5 };

} // namespace

CommandWorkers::CommandWorkers(const ThreadHelper& threads, EventThread& eventThread)
    : m_threads(threads)
    , m_eventThread(eventThread)
{
}

CommandWorkers::~CommandWorkers()
{
    // The owner normally has called waitForAll already; a worker still
    // running would use what is about to be released.
    close();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_running == 0; });
}

bool CommandWorkers::start(std::function<void()> work)
{
    if (m_closed || !work)
        return false;
    {
        const std::lock_guard lock(m_mutex);
        ++m_running;
    }
    const std::uint32_t id = m_threads.startThread([this, work = std::move(work)](std::uint32_t) -> std::uint32_t {
        // Counted off however the work ends: returning, throwing, cancelled.
        struct Finish {
            CommandWorkers& workers;
            ~Finish() { workers.finished(); }
        } finish { *this };
        work();
        return 0;
    });
    if (id != 0)
        return true;
    finished(); // the routine never runs
    return false;
}

std::uint64_t CommandWorkers::takeTurn()
{
    const std::lock_guard lock(m_mutex);
    m_turns.push_back(++m_lastTurn);
    return m_lastTurn;
}

bool CommandWorkers::waitForTurn(std::uint64_t turn)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_turnsClosed || (!m_turns.empty() && m_turns.front() == turn); });
    return !m_turnsClosed;
}

void CommandWorkers::endTurn(std::uint64_t turn)
{
    const std::lock_guard lock(m_mutex);
    const auto found = std::find(m_turns.begin(), m_turns.end(), turn);
    if (found == m_turns.end())
        return;
    m_turns.erase(found);
    m_changed.notify_all();
}

void CommandWorkers::finished()
{
    // Notified under the lock: once the waiter sees 0 it may release this
    // object, and this thread touches nothing of it after unlocking.
    const std::lock_guard lock(m_mutex);
    --m_running;
    m_changed.notify_all();
}

bool CommandWorkers::step(const std::function<void()>& step)
{
    bool ran = false;
    m_eventThread.runAndWait([&] {
        if (m_closed)
            return;
        step();
        ran = true;
    });
    return ran;
}

void CommandWorkers::close()
{
    m_closed = true;
    const std::lock_guard lock(m_mutex);
    m_turnsClosed = true;
    m_changed.notify_all();
}

bool CommandWorkers::waitForAll(const std::function<void()>& runHandedOverSteps, std::chrono::milliseconds timeout)
{
    const auto deadline = timeout == std::chrono::milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                                      : std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    while (m_running > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The steps run without the lock: a worker finishing takes it.
        lock.unlock();
        if (runHandedOverSteps)
            runHandedOverSteps();
        lock.lock();
        m_changed.wait_for(lock, kPumpInterval, [this] { return m_running == 0; });
    }
    return true;
}

int CommandWorkers::running() const
{
    const std::lock_guard lock(m_mutex);
    return m_running;
}
