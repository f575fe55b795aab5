#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The epoll loop under every socket component. It includes nothing from Qt:
// the window watches descriptor() with one QSocketNotifier and calls
// dispatchReady() when it turns readable; tests and the benchmark call
// runUntil() instead. Everything here runs on one thread, the event thread:
// the loop and its components are not safe to call from other threads, so a
// worker hands its calls to the event thread. Nothing here blocks it: host
// names are looked up on the resolver's threads, whose answers come back as
// events. The loop must outlive every component made on it.
class NameResolver;

class EventLoop {
public:
    EventLoop();
    // At most `splicePipes` pipes carry relayed bytes inside the kernel at
    // once (0: every byte is copied through the process).
    explicit EventLoop(std::size_t splicePipes);
    // Host names are looked up by `resolver` (otherwise the process's),
    // which must outlive the loop.
    EventLoop(std::size_t splicePipes, NameResolver& resolver);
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
    // `done` is asked again after every batch and at least every 10 ms.
    // Called from inside a handler, neither call dispatches anything.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Closed connections still delivering their queued bytes or waiting for
    // the peer's end of stream.
    std::size_t lingeringConnections() const;

    // Bytes that went from one socket to another through a pipe, never
    // entering the process, and the pipes holding such bytes right now.
    std::uint64_t splicedBytes() const;
    std::size_t splicePipesInUse() const;

    class Impl;

private:
    friend Impl& loopInside(EventLoop& loop);
    std::unique_ptr<Impl> m_impl;
};
