#pragma once

#include "support/thread_records.h"

#include <memory>
#include <optional>
#include <vector>

// The handles the thread operations give out: an opened thread, or a thread
// snapshot with its reading position. Handles belong to whoever got them and
// are given back with closeHandle; values are never 0 or kInvalidHandleValue
// and are not reused within a run, so a stale handle is refused, not
// mistaken for a new one.

struct OpenedThread {
    std::uint32_t threadId = 0;
    std::uint32_t processId = 0;
    std::uint32_t access = 0;
};

struct ThreadSnapshot {
    std::vector<ThreadEntry> entries;
    size_t next = 0;
};

SystemHandle addOpenedThread(const OpenedThread& thread);
SystemHandle addThreadSnapshot(std::vector<ThreadEntry> entries);

std::optional<OpenedThread> openedThread(SystemHandle handle);

// Hands the next entry of the snapshot to `entry` (from the first one when
// `fromStart`); false at the end or for a handle that is no snapshot.
bool readSnapshotEntry(SystemHandle handle, bool fromStart, ThreadEntry& entry);

// False for a handle that is not open.
bool closeHandle(SystemHandle handle);

// Handles not yet closed, for tests that check nothing is left open.
size_t openHandleCount();
