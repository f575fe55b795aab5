#pragma once

#include <functional>

// The window's thread: it runs the window, the timer, the probes and the
// mappings' own servers (their listeners); relayed connections run on socket
// loops of their own and never wait for it. Code on other threads (the Add
// and Modify workers) hands work to it and waits, so that each such step is
// seen by the window's handlers and timer ticks either whole or not at all.
//
// Never call runAndWait while holding a lock that an event handler may take:
// the event thread would wait for the lock and the caller for the event thread.
class EventThread {
public:
    virtual ~EventThread() = default;

    virtual bool isEventThread() const = 0;

    // Runs `work` on the event thread and returns once it has finished. Called
    // on the event thread itself, it simply runs `work`.
    virtual void runAndWait(const std::function<void()>& work) = 0;
};

// For tests and tools without a window: everything runs on the caller.
class InlineEventThread final : public EventThread {
public:
    bool isEventThread() const override { return true; }
    void runAndWait(const std::function<void()>& work) override { work(); }
};
