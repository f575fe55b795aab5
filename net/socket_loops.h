#pragma once

#include "net/event_loop.h"
#include "net/name_resolver.h"
#include "net/socket_tuning.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// N socket event loops, each on a thread of its own with its own epoll, read
// buffer and pipe pool: the relay's connections are spread over them, so it
// uses as many cores as it is given. The thread that made them (the window's)
// hands work over with post() or runOnEach(); components made on a loop are
// touched only from that loop's thread.
class SocketLoops {
public:
    // Each loop takes at most `splicePipes` pipes (0: copies every byte);
    // all look names up with `resolver`, which outlives them.
    explicit SocketLoops(std::size_t count, std::size_t splicePipes = kSplicePipeLimit,
        NameResolver& resolver = NameResolver::processWide());
    // Stops every loop and joins its thread; what is still on a loop goes
    // with it (its components must be gone by now).
    ~SocketLoops();
    SocketLoops(const SocketLoops&) = delete;
    SocketLoops& operator=(const SocketLoops&) = delete;

    std::size_t size() const { return m_loops.size(); }
    EventLoop& loop(std::size_t index) { return *m_loops[index]; }

    // Runs `task(index)` on every loop, all at once, and returns when each has
    // finished. Never from a loop's own thread (two loops waiting for each
    // other would never finish); the caller holds no lock a loop may take.
    void runOnEach(const std::function<void(std::size_t index)>& task);

    // The loop whose thread is calling, if any.
    std::optional<std::size_t> currentLoop() const;

private:
    std::vector<std::unique_ptr<EventLoop>> m_loops;
    std::vector<std::thread> m_threads;
};

// How many loops the relay runs by default: the CPUs this process may run on
// (its affinity mask), at least one.
std::size_t defaultRelayThreads();
