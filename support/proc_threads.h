#pragma once

#include "support/thread_records.h"

#include <cstdint>
#include <optional>
#include <vector>

// What /proc tells about threads, in the terms of the thread records.

// The kernel's id of the calling thread (the process id for its first thread).
std::uint32_t currentThreadId();
std::uint32_t currentProcessId();

// The process a thread belongs to, or nothing when no such thread exists.
std::optional<std::uint32_t> owningProcessOf(std::uint32_t threadId);

// One entry per thread of every process this user may see, process by
// process; threads that end while being listed are simply missed.
std::vector<ThreadEntry> listSystemThreads();
