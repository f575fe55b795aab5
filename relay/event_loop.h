#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// The epoll loop under every socket component. It includes nothing from Qt:
// the window watches descriptor() with one QSocketNotifier and calls
// dispatchReady() when it turns readable; tests and the benchmark call
// runUntil() instead. Everything here runs on one thread, the event thread.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Readable whenever an event is ready to be dispatched.
    int descriptor() const;

    // Handles the events ready now, without blocking, and returns; a bounded
    // batch per call so the window stays responsive under load.
    void dispatchReady();

    // Dispatches until `done` answers true or `timeout` has passed; answers
    // whether `done` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    class Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};
