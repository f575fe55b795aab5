#pragma once

#include "net/event_loop.h"
#include "net/monotonic_clock.h"
#include "net/socket_pipe_pool.h"
#include "net/socket_pollable.h"
#include "net/socket_send_queue.h"
#include "net/socket_tuning.h"
#include "net/watch_registry.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class NameLookups;
class NameResolver;

// The loop's inside, shared by the connections, listeners and components.
//
// A connection is registered once, edge-triggered, for every event it can
// ever need, so pausing and resuming it cost no system call: it remembers the
// input it was told of, and when it may read again (resumed, or a read cut
// short after a few rounds so that one busy stream cannot starve the others)
// it goes on the ready list, which is worked through after each batch of
// events. Every registration carries a pointer to its Pollable; retired ones
// are deleted only between batches. A descriptor is taken out of the epoll
// set by name before it is closed (closeWatched): close() alone ends the
// registration only with the last descriptor of the open file, and a forked
// child (a test's, a sanitizer's) holds one until it ends, so events would
// go on naming the deleted item. Events still in the batch for a closed one
// find a retired item and are dropped, even if its number has been reused.
class EventLoop::Impl {
public:
    Impl(std::size_t splicePipes, NameResolver& resolver);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int descriptor() const { return m_epoll; }

    // Answer false when the kernel refused (out of memory, bad descriptor).
    bool watch(int fd, Pollable& item, std::uint32_t events);
    bool rewatch(int fd, Pollable& item, std::uint32_t events);
    void unwatch(int fd);
    // Out of the set, then closed; fd is -1 afterwards. Does nothing for -1.
    void closeWatched(int& fd);

    // Marks the item dead and deletes it once no batch can still point at it.
    void retire(Pollable& item);

    // Its onReady runs after the current batch (or from the next dispatch,
    // which then does not wait), once however often it is asked for.
    void markReady(Pollable& item);

    // Where every read lands; valid until the next read on this loop.
    std::span<std::uint8_t> readBuffer() { return { m_readBuffer.get(), kReadChunkSize }; }
    // Bytes read only to be thrown away (a connection being closed) go here,
    // so they never overwrite what a running dataArrived handler looks at.
    std::span<std::uint8_t> discardBuffer() { return { m_discardBuffer.get(), kDiscardSize }; }
    ChunkPool& chunks() { return m_chunks; }
    PipePool& pipes() { return m_pipes; }
    const PipePool& pipes() const { return m_pipes; }
    void countSpliced(std::size_t bytes) { m_splicedBytes += bytes; }
    std::uint64_t splicedBytes() const { return m_splicedBytes; }

    // The kinds of deadline the loop keeps, one list each, so that where a
    // kind always waits the same delay its list stays in arrival order.
    enum class Timeline : int {
        // A closed connection delivering its queue and awaiting the peer's end.
        linger,
        // A listener that ran out of descriptors.
        acceptRest,
        // A connect under way.
        connect,
        // The next address of a connect race, started if the earlier ones
        // have not answered by then.
        nextAttempt,
        // A half-closed connection that must not sit idle for ever.
        halfCloseIdle,
        // Work that must happen from the loop, not inside the call that
        // started it (a connect that failed at once): due immediately.
        soon,
    };
    // At `at` (monotonicNanos) the item's onDeadline runs, from the loop.
    void setDeadline(Pollable& item, Timeline timeline, std::int64_t at);
    void setDeadlineSoon(Pollable& item) { setDeadline(item, Timeline::soon, 0); }
    void clearDeadline(Pollable& item);
    std::size_t deadlineCount(Timeline timeline) const { return list(timeline).size(); }

    // The loop's name lookups, started on first use; nullptr when they cannot
    // be (no descriptor left), and then a lookup fails. A name that needs no
    // lookup (addressWithoutLookup) never comes here.
    NameLookups* lookups();

    // Waits at most `timeoutMs` (0: not at all) for events and dispatches one
    // bounded batch. A call from inside a handler does nothing.
    void dispatch(int timeoutMs);
    bool dispatching() const { return m_dispatching; }

    // From any thread.
    void post(std::function<void()> task);
    void stop();
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }

private:
    class Timer final : public Pollable {
    public:
        explicit Timer(Impl& loop)
            : m_loop(loop)
        {
        }
        void onEvents(std::uint32_t events) override;

    private:
        Impl& m_loop;
    };
    // Readable while the ready list is not empty, so that whoever waits on
    // descriptor() comes back for it; its events need no handling.
    class Wake final : public Pollable {
    public:
        void onEvents(std::uint32_t) override { }
    };

    // Tasks posted from other threads: readable while some wait.
    class Mailbox final : public Pollable {
    public:
        explicit Mailbox(Impl& loop)
            : m_loop(loop)
        {
        }
        void onEvents(std::uint32_t events) override;

    private:
        Impl& m_loop;
    };

    static constexpr std::size_t kDiscardSize = std::size_t { 16 } * 1024;
    static constexpr int kBatchSize = 256;
    static constexpr std::size_t kTimelines = 6;

    DeadlineList& list(Timeline timeline) { return m_deadlines[static_cast<std::size_t>(timeline)]; }
    const DeadlineList& list(Timeline timeline) const { return m_deadlines[static_cast<std::size_t>(timeline)]; }
    void onTimer();
    void armTimer();
    void purgeRetired();
    void runReady();
    void signalWake();
    void runPosted();

    int m_epoll = -1;
    int m_timerFd = -1;
    Timer m_timer { *this };
    int m_wakeFd = -1;
    Wake m_wake;
    bool m_wakeSignalled = false;
    std::int64_t m_armedFor = -1;
    bool m_dispatching = false;
    std::array<DeadlineList, kTimelines> m_deadlines;
    std::vector<Pollable*> m_retired;
    std::vector<Pollable*> m_ready;
    std::vector<Pollable*> m_readyNow;
    std::unique_ptr<std::uint8_t[]> m_readBuffer;
    std::unique_ptr<std::uint8_t[]> m_discardBuffer;
    ChunkPool m_chunks;
    PipePool m_pipes;
    std::uint64_t m_splicedBytes = 0;
    NameResolver& m_resolver;
    std::unique_ptr<NameLookups> m_lookups;
    WatchRegistry m_registry;

    int m_mailboxFd = -1;
    Mailbox m_mailbox { *this };
    std::mutex m_postedLock;
    std::vector<std::function<void()>> m_posted; // guarded by m_postedLock
    std::vector<std::function<void()>> m_running; // the loop's own
    std::atomic<bool> m_stopped { false };
};

// The inside of a loop, for the layer's own classes.
EventLoop::Impl& loopInside(EventLoop& loop);
