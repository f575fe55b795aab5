#pragma once

#include "support/event_thread.h"
#include "support/thread_helper.h"

#include <chrono>
#include <condition_variable>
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
class CommandWorkers {
public:
    CommandWorkers(const ThreadHelper& threads, EventThread& eventThread);
    ~CommandWorkers();
    CommandWorkers(const CommandWorkers&) = delete;
    CommandWorkers& operator=(const CommandWorkers&) = delete;

    // Starts `work` on a thread of its own (ThreadHelper::startThread).
    // Nothing runs once closed or when no thread could be made.
    void start(std::function<void()> work);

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
};
