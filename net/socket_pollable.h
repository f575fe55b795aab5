#pragma once

#include <cstddef>
#include <cstdint>

class DeadlineList;

// Anything the loop watches: a connection, a listener, a connect under way,
// the loop's own timer. epoll hands back a pointer to it, so it is never
// deleted while a batch of events is being dispatched: retiring only marks it,
// and the loop deletes it once the batch is over (a handler may close a
// connection whose event is still waiting later in the same batch).
class Pollable {
public:
    virtual ~Pollable() = default;
    virtual void onEvents(std::uint32_t events) = 0;
    // Called when the deadline set through a DeadlineList has passed; the item
    // is out of the list by then.
    virtual void onDeadline() { }
    // Called after a batch for an item that asked the loop to come back to it
    // (input it was told of and has not read yet); it is off the list by then.
    virtual void onReady() { }

    bool retired() const { return m_retired; }
    void markRetired() { m_retired = true; }
    // The list holding this item's deadline, if any.
    DeadlineList* deadlineList() const { return m_deadlineList; }
    // On the loop's ready list (kept by the loop).
    bool readyQueued() const { return m_readyQueued; }
    void setReadyQueued(bool queued) { m_readyQueued = queued; }

private:
    friend class DeadlineList;
    Pollable* m_prevDeadline = nullptr;
    Pollable* m_nextDeadline = nullptr;
    DeadlineList* m_deadlineList = nullptr;
    std::int64_t m_deadline = 0;
    bool m_retired = false;
    bool m_readyQueued = false;
};

// An intrusive list of deadlines, earliest first. An item is in at most one
// list. Insertion walks from the latest end, so where every entry waits the
// same delay (the common case) adding, removing and finding the earliest are
// all O(1).
class DeadlineList {
public:
    // Moves the item here (out of any other list) with this deadline.
    void insert(Pollable& item, std::int64_t deadline);
    // Does nothing when the item is not in this list.
    void remove(Pollable& item);
    std::size_t size() const { return m_size; }
    // The earliest deadline, or -1 when the list is empty.
    std::int64_t earliest() const;
    // Removes and answers the first entry whose deadline is at or before now.
    Pollable* popExpired(std::int64_t now);
    bool empty() const { return m_head == nullptr; }

private:
    Pollable* m_head = nullptr;
    Pollable* m_tail = nullptr;
    std::size_t m_size = 0;
};
