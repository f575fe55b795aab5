#include "support/thread_helper.h"

#include "support/gui_thread_report.h"
#include "support/proc_threads.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cxxabi.h>
#include <future>
#include <map>
#include <mutex>

namespace {

thread_local int t_refusedCreations = 0;

// Threads made by startThread that are still running their routine, so that
// endThreadById can tell them from every other thread and reach them by
// pthread id. An entry lives exactly while its thread runs the routine, so
// a pthread id found here is never stale.
class StartedThreads {
public:
    void add(std::uint32_t threadId, pthread_t thread)
    {
        std::lock_guard lock(m_mutex);
        m_threads[threadId] = thread;
    }

    void remove(std::uint32_t threadId)
    {
        std::lock_guard lock(m_mutex);
        m_threads.erase(threadId);
    }

    bool cancel(std::uint32_t threadId)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_threads.find(threadId);
        return found != m_threads.end() && pthread_cancel(found->second) == 0;
    }

private:
    std::mutex m_mutex;
    std::map<std::uint32_t, pthread_t> m_threads;
};

StartedThreads& startedThreads()
{
    // Never destroyed: a detached thread that has just counted itself off
    // with its owner may still be removing its entry while the process
    // exits and runs the destructors of statics.
    static StartedThreads* const instance = new StartedThreads;
    return *instance;
}

class StartedThreadEntry {
public:
    explicit StartedThreadEntry(std::uint32_t threadId)
        : m_threadId(threadId)
    {
        startedThreads().add(threadId, pthread_self());
    }
    ~StartedThreadEntry() { startedThreads().remove(m_threadId); }
    StartedThreadEntry(const StartedThreadEntry&) = delete;
    StartedThreadEntry& operator=(const StartedThreadEntry&) = delete;

private:
    std::uint32_t m_threadId;
};

struct StartBlock {
    ThreadRoutine routine;
    std::uint32_t parameter = 0;
    std::promise<std::uint32_t> threadId;
};

// The cancellation that endThreadById starts unwinds the stack as a foreign
// exception with no object; catching it by reference, the documented way to
// let it pass, binds a reference to null, which the undefined-behaviour
// sanitizer reports. Nothing reads that reference.
__attribute__((no_sanitize("undefined"))) std::uint32_t runRoutine(
    const ThreadRoutine& routine, std::uint32_t parameter)
{
    try {
        return routine(parameter);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Escaping a detached thread, it would end the whole program.
        return 0;
    }
}

void* runStartedThread(void* argument)
{
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
    const ThreadRoutine routine = std::move(block->routine);
    const std::uint32_t parameter = block->parameter;
    const std::uint32_t threadId = currentThreadId();
    // Registered before the starter learns the id, so an endThreadById right
    // after startThread finds the thread.
    const StartedThreadEntry entry(threadId);
    block->threadId.set_value(threadId);
    block.reset();

    const std::uint32_t exitCode = runRoutine(routine, parameter);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(exitCode));
}

// pthread_create, or the refusal a test asked for in its place.
int createThread(pthread_t* thread, const pthread_attr_t* attributes, StartBlock* block)
{
    if (t_refusedCreations > 0) {
        --t_refusedCreations;
        return EAGAIN;
    }
    return pthread_create(thread, attributes, runStartedThread, block);
}

// Opening checks only that the thread exists: /proc shows every thread to
// every user, and the operations on a handle check what they may do.
SystemHandle openThread(std::uint32_t access, std::uint32_t threadId)
{
    const auto processId = owningProcessOf(threadId);
    if (!processId)
        return 0;
    return addOpenedThread({ threadId, *processId, access });
}

void terminateThread(SystemHandle handle)
{
    const auto thread = openedThread(handle);
    if (!thread || (thread->access & kThreadTerminate) == 0 || thread->processId != currentProcessId())
        return;
    startedThreads().cancel(thread->threadId);
}

std::uint32_t signalProcessOf(SystemHandle handle, int signal)
{
    const auto thread = openedThread(handle);
    if (!thread)
        return kStatusInvalidHandle;
    if (thread->processId == currentProcessId())
        return kStatusNotSupported;
    if (kill(static_cast<pid_t>(thread->processId), signal) == 0)
        return kStatusSuccess;
    return errno == EPERM ? kStatusAccessDenied : kStatusProcessIsTerminating;
}

std::uint32_t signalProcessOfThread(std::uint32_t threadId, int signal)
{
    const SystemHandle handle = openThread(kThreadSetLimitedInformation, threadId);
    const std::uint32_t status = signalProcessOf(handle, signal);
    closeHandle(handle);
    return status;
}

} // namespace

void ThreadHelper::release() const
{
}

std::unique_ptr<ThreadHelper> ThreadHelper::copy() const
{
    return std::make_unique<ThreadHelper>();
}

std::uint32_t ThreadHelper::startThread(ThreadRoutine routine, std::uint32_t parameter) const
{
    if (!routine)
        return 0;
    auto block = std::make_unique<StartBlock>();
    block->routine = std::move(routine);
    block->parameter = parameter;
    std::future<std::uint32_t> threadId = block->threadId.get_future();

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int created = createThread(&thread, &attributes, block.get());
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return 0;
    // The new thread owns the block now and reports its id right away.
    (void)block.release();
    return threadId.get();
}

void ThreadHelper::endThreadById(std::uint32_t threadId) const
{
    const SystemHandle handle = openThread(kThreadTerminate, threadId);
    terminateThread(handle);
    closeHandle(handle);
}

SystemHandle ThreadHelper::openThreadById(std::uint32_t threadId) const
{
    return openThread(kThreadSetLimitedInformation, threadId);
}

std::uint32_t ThreadHelper::suspendById(std::uint32_t threadId) const
{
    return signalProcessOfThread(threadId, SIGSTOP);
}

std::uint32_t ThreadHelper::resumeById(std::uint32_t threadId) const
{
    return signalProcessOfThread(threadId, SIGCONT);
}

SystemHandle ThreadHelper::takeThreadSnapshot(std::uint32_t flags, std::uint32_t processId) const
{
    (void)processId;
    constexpr std::uint32_t kKnownContents
        = kTh32csSnapHeapList | kTh32csSnapProcess | kTh32csSnapThread | kTh32csSnapModule | kTh32csSnapModule32;
    if ((flags & kKnownContents) == 0)
        return kInvalidHandleValue;
    // Only threads are listed; a snapshot of other contents is empty.
    return addThreadSnapshot((flags & kTh32csSnapThread) != 0 ? listSystemThreads() : std::vector<ThreadEntry> {});
}

bool ThreadHelper::firstThreadEntry(SystemHandle snapshot, ThreadEntry& entry) const
{
    return entry.dwSize >= sizeof(ThreadEntry) && readSnapshotEntry(snapshot, true, entry);
}

bool ThreadHelper::nextThreadEntry(SystemHandle snapshot, ThreadEntry& entry) const
{
    return entry.dwSize >= sizeof(ThreadEntry) && readSnapshotEntry(snapshot, false, entry);
}

bool ThreadHelper::guiThreadInfo(std::uint32_t threadId, GuiThreadInfo& info) const
{
    return info.cbSize == sizeof(GuiThreadInfo) && reportGuiThread(threadId, info);
}

namespace thread_seam {

void refuseNextCreation(int times)
{
    t_refusedCreations = times;
}

void clearRefusals()
{
    t_refusedCreations = 0;
}

} // namespace thread_seam
