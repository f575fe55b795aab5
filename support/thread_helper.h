#pragma once

#include "support/system_handles.h"
#include "support/thread_records.h"

#include <cstdint>
#include <functional>
#include <memory>

// A thread's work: receives the start parameter, returns the exit code.
using ThreadRoutine = std::function<std::uint32_t(std::uint32_t)>;

// Worker threads and the thread services around them. The object holds
// nothing; the Add and Modify commands use startThread, the rest completes
// the set. Ids are kernel thread ids (a process's first thread has the
// process id). Handles from openThreadById and takeThreadSnapshot belong to
// the caller, who gives them back with closeHandle (support/system_handles.h).
//
// Linux cannot end or stop one thread of another process by itself:
// - endThreadById ends only threads that startThread made in this process,
//   by cancelling them; they end at their next cancellation point (a sleep,
//   a blocking read or wait). Every other id is left alone.
// - suspendById and resumeById stop and continue the whole process the
//   thread belongs to (SIGSTOP, SIGCONT), as the process-wide services they
//   stand for do. They refuse this process itself, which nothing could wake
//   again.
class ThreadHelper {
public:
    void release() const;
    std::unique_ptr<ThreadHelper> copy() const;

    // Starts `routine(parameter)` on a new detached thread at once and
    // returns its id, or 0 when no thread could be made (or there is no
    // routine); the routine then never runs. An exception escaping the
    // routine ends only that thread.
    std::uint32_t startThread(ThreadRoutine routine, std::uint32_t parameter = 0) const;
    void endThreadById(std::uint32_t threadId) const;
    // A handle with the limited set-information right, or 0 when no such
    // thread exists.
    SystemHandle openThreadById(std::uint32_t threadId) const;
    std::uint32_t suspendById(std::uint32_t threadId) const;
    std::uint32_t resumeById(std::uint32_t threadId) const;
    // With kTh32csSnapThread: every thread of every visible process (the
    // process id is not used for threads, as in the service this mirrors).
    // kInvalidHandleValue when no known kind of content is asked for.
    SystemHandle takeThreadSnapshot(std::uint32_t flags, std::uint32_t processId) const;
    // Entries need dwSize = sizeof(ThreadEntry); false at the end.
    bool firstThreadEntry(SystemHandle snapshot, ThreadEntry& entry) const;
    bool nextThreadEntry(SystemHandle snapshot, ThreadEntry& entry) const;
    // The window's event thread as its reporter sees it (support/
    // gui_thread_report.h); needs cbSize = sizeof(GuiThreadInfo).
    bool guiThreadInfo(std::uint32_t threadId, GuiThreadInfo& info) const;
};

// A test seam for the one failure tests cannot cause safely: the system
// refusing to create a thread. The next `times` calls of startThread on the
// calling thread fail as if thread creation had been refused.
namespace thread_seam {

void refuseNextCreation(int times = 1);
void clearRefusals();

} // namespace thread_seam
