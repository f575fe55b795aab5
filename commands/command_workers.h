#pragma once

#include "support/event_thread.h"
#include "support/thread_helper.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

// The worker threads of the Add, Modify and start commands, and the steps
// they hand to the event thread.
//
// At exit the event loop has ended while a worker may still be blocked in a
// probe or waiting for the event thread to run one of its steps. close()
// refuses every step from then on (a refused step does not run), and
// waitForAll() runs the steps already handed over (refusing them) while it
// waits, so neither thread waits for the other and nothing the workers use
// is released before the last one has ended.
//
// Commands that save the file take turns, in the order they were given: a
// turn covers reading the editor and the table, the save on the worker and
// the change of the table and the list, so two quick Adds get N and N + 1
// and no save ever writes what a later command already changed. Waiting for
// a turn holds no lock; close() ends every wait.
class CommandWorkers {
public:
    CommandWorkers(const ThreadHelper& threads, EventThread& eventThread);
    ~CommandWorkers();
    CommandWorkers(const CommandWorkers&) = delete;
    CommandWorkers& operator=(const CommandWorkers&) = delete;

    // Starts `work` on a thread of its own (ThreadHelper::startThread).
    // Nothing runs once closed or when no thread could be made; answers
    // whether it was started.
    bool start(std::function<void()> work);

    // Event thread: the next turn, to be waited for by the worker that the
    // command starts and ended by it (or at once, when none was started).
    std::uint64_t takeTurn();
    // From a worker: until every earlier turn has ended. False once closed.
    bool waitForTurn(std::uint64_t turn);
    // Any thread; a turn ended already, or never waited for, is fine.
    void endTurn(std::uint64_t turn);

    // From a worker: runs `step` on the event thread as one step and waits
    // for it. Answers false, without running it, once closed.
    bool step(const std::function<void()>& step);

    // Event thread: no worker starts and no step runs from now on.
    void close();
    // Event thread: waits until no worker runs, calling `runHandedOverSteps`
    // every few milliseconds so that workers waiting in step() get their
    // answer. Answers false when `timeout` passed first.
    bool waitForAll(const std::function<void()>& runHandedOverSteps,
        std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

    int running() const;

private:
    void finished();

    const ThreadHelper& m_threads;
    EventThread& m_eventThread;
    bool m_closed = false; // read and written on the event thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_running = 0;
    // The turns not ended yet, in order; the first one's command may run.
    std::deque<std::uint64_t> m_turns;
    std::uint64_t m_lastTurn = 0;
    bool m_turnsClosed = false;
};
