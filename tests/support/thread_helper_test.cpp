/*
 * Runs ThreadHelper against real threads and a child process: starting, ending, suspending,
 * listing threads and asking for GUI state. Started threads are known by id alone and can't be
 * joined, so the tests poll with threadExists until an id is gone before the locals used by its
 * routine go out of scope. A Gate keeps a worker alive while the test looks at it. The fixture
 * compares the number of open handles before and after each test, so each handle that a test opens
 * must be closed in it.
 */
#include "support/thread_helper.h"

#include "support/gui_thread_report.h"
#include "support/proc_threads.h"
#include "testing/condition_wait.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded so that a fault fails the test
// instead of hanging it; none of the bounds is a claim about speed.
constexpr auto kPatience = 20s;

// Holds worker routines until the test lets them go.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so that a worker can't check the flag, miss the change and then
        // sleep through the notification. The gate is never shut again.
        m_open = true;
        m_changed.notify_all();
    }
    bool waitOpen()
    {
        std::unique_lock lock(m_mutex);
        // The predicate lets a worker that arrives after open() pass at once. If the gate stays
        // shut the wait gives up after kPatience and returns false, so a failed test doesn't leave
        // its workers blocked for good.
        return m_changed.wait_for(lock, kPatience, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Serves in place of a join: an id without an owning process means that the thread is gone.
bool threadExists(std::uint32_t threadId)
{
    return owningProcessOf(threadId).has_value();
}

// Ids no thread can have: 0, and values beyond the kernel's pid limit.
constexpr std::uint32_t kNoSuchThreads[] = { 0u, static_cast<std::uint32_t>(INT_MAX), 0xFFFFFFFFu };

class ThreadHelperTest : public ::testing::Test {
protected:
    // A baseline is needed because the process may hold handles before the test begins; the
    // difference is what counts.
    void SetUp() override { m_handlesAtStart = openHandleCount(); }
    void TearDown() override
    {
        // Done before the check, so that an unused refusal can't reach the next test even if this
        // one fails.
        thread_seam::clearRefusals();
        EXPECT_EQ(openHandleCount(), m_handlesAtStart) << "a handle was left open";
    }

    ThreadHelper helper;
    size_t m_handlesAtStart = 0;
};

TEST_F(ThreadHelperTest, startThreadRunsTheRoutineOnTheNewThreadWithItsParameter)
{
    struct Case {
        bool defaultParameter;
        std::uint32_t parameter;
    };
    // Leaving the parameter out must act like passing 0, and 0xFFFFFFFF shows that all 32 bits
    // arrive.
    for (const Case& c : { Case { true, 0 }, Case { false, 42 }, Case { false, 0xFFFFFFFFu } }) {
        std::promise<std::pair<std::uint32_t, std::uint32_t>> seen;
        auto seenFuture = seen.get_future();
        auto routine = [&seen](std::uint32_t value) {
            // Reports the id as the worker sees it, to be compared with the id that startThread
            // returned.
            seen.set_value({ value, currentThreadId() });
            return 0u;
        };
        const std::uint32_t id
            = c.defaultParameter ? helper.startThread(routine) : helper.startThread(routine, c.parameter);
        ASSERT_NE(id, 0u);
        EXPECT_NE(id, currentThreadId());
        ASSERT_EQ(seenFuture.wait_for(kPatience), std::future_status::ready);
        const auto [value, runningOn] = seenFuture.get();
        EXPECT_EQ(value, c.parameter);
        EXPECT_EQ(runningOn, id);
        // The future can be ready while the worker is still inside set_value, and the promise is a
        // local of this loop pass, so it must outlive the thread.
        ASSERT_TRUE(waitUntil([&] { return !threadExists(id); }, kPatience));
    }
}

TEST_F(ThreadHelperTest, refusedCreationGivesZeroAndTheRoutineNeverRuns)
{
    // Shared ownership makes the life of the routine visible: the count is 2 while the routine
    // holds its copy and falls back to 1 once the routine is destroyed.
    auto witness = std::make_shared<std::atomic<bool>>(false);
    thread_seam::refuseNextCreation();
    const std::uint32_t id = helper.startThread([witness](std::uint32_t) {
        witness->store(true);
        return 0u;
    });
    EXPECT_EQ(id, 0u);
    // The routine, and with it its only other owner of the witness, is gone.
    EXPECT_EQ(witness.use_count(), 1);
    EXPECT_FALSE(witness->load());
    // An empty routine is turned down with 0, the same answer as a refused creation.
    EXPECT_EQ(helper.startThread(ThreadRoutine {}), 0u);

    // The refusal was for one call only.
    std::promise<void> ran;
    auto ranFuture = ran.get_future();
    const std::uint32_t next = helper.startThread([&](std::uint32_t) {
        ran.set_value();
        return 0u;
    });
    EXPECT_NE(next, 0u);
    EXPECT_EQ(ranFuture.wait_for(kPatience), std::future_status::ready);
    // The routine refers to locals of this test; let it finish first.
    ASSERT_TRUE(waitUntil([&] { return !threadExists(next); }, kPatience));
}

TEST_F(ThreadHelperTest, twoQuickStartsRunSideBySide)
{
    // Each worker counts itself and then waits at the gate, so the count can reach 2 when both are
    // inside the routine together. With the gate still shut, a helper that ran them one after the
    // other would stay at 1.
    Gate gate;
    std::atomic<int> running { 0 };
    auto routine = [&](std::uint32_t) {
        ++running;
        gate.waitOpen();
        --running;
        return 0u;
    };
    const std::uint32_t first = helper.startThread(routine);
    const std::uint32_t second = helper.startThread(routine);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(waitUntil([&] { return running.load() == 2; }, kPatience));
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return running.load() == 0; }, kPatience));
    // A count of 0 doesn't mean that the workers have returned. They use the gate and the counter
    // by reference, so the test waits for the threads themselves.
    EXPECT_TRUE(waitUntil([&] { return !threadExists(first) && !threadExists(second); }, kPatience));
}

TEST_F(ThreadHelperTest, anEscapingExceptionEndsOnlyItsThread)
{
    // An exception that leaves a thread's start function calls std::terminate and takes the whole
    // process down, so it has to be caught inside the helper. Reaching the wait below at all is
    // part of the check.
    const std::uint32_t id
        = helper.startThread([](std::uint32_t) -> std::uint32_t { throw std::runtime_error("routine failed"); });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(waitUntil([&] { return !threadExists(id); }, kPatience));
}

TEST_F(ThreadHelperTest, idsThatNameNoThread)
{
    // endThreadById returns nothing to test, so it just has to come back. Id 0 is no shorthand for
    // the calling thread here, although guiThreadInfo does accept it.
    for (std::uint32_t id : kNoSuchThreads) {
        helper.endThreadById(id);
        EXPECT_EQ(helper.openThreadById(id), 0u) << id;
        EXPECT_EQ(helper.suspendById(id), kStatusInvalidHandle) << id;
        EXPECT_EQ(helper.resumeById(id), kStatusInvalidHandle) << id;
    }
}

TEST_F(ThreadHelperTest, openThreadByIdGivesAHandleTheCallerCloses)
{
    // A failed open gives 0, while a failed snapshot gives kInvalidHandleValue; neither of the two
    // can be closed.
    const SystemHandle own = helper.openThreadById(currentThreadId());
    ASSERT_NE(own, 0u);
    EXPECT_NE(own, kInvalidHandleValue);
    const SystemHandle again = helper.openThreadById(currentThreadId());
    // Opening the same thread twice gives two separate handles, and each needs a close of its own.
    // Closing one a second time fails.
    EXPECT_NE(again, own);
    EXPECT_TRUE(closeHandle(own));
    EXPECT_TRUE(closeHandle(again));
    EXPECT_FALSE(closeHandle(own));
    EXPECT_FALSE(closeHandle(0));
    EXPECT_FALSE(closeHandle(kInvalidHandleValue));
}

TEST_F(ThreadHelperTest, snapshotOfThreadsFindsTheRunningWorker)
{
    Gate gate;
    const std::uint32_t id = helper.startThread([&](std::uint32_t) {
        gate.waitOpen();
        return 0u;
    });
    ASSERT_NE(id, 0u);

    // Taken while the worker waits at the gate, so the worker is certain to exist at that moment.
    const SystemHandle snapshot = helper.takeThreadSnapshot(kTh32csSnapThread, 0);
    ASSERT_NE(snapshot, kInvalidHandleValue);
    ThreadEntry entry {};
    // The caller has to fill in the record size before the first call. The calls leave it intact,
    // so the same record serves for the whole walk.
    entry.dwSize = sizeof entry;
    bool foundWorker = false;
    bool foundSelf = false;
    size_t count = 0;
    for (bool more = helper.firstThreadEntry(snapshot, entry); more; more = helper.nextThreadEntry(snapshot, entry)) {
        ++count;
        EXPECT_EQ(entry.dwSize, sizeof(ThreadEntry));
        EXPECT_GE(entry.tpBasePri, 1);
        EXPECT_LE(entry.tpBasePri, 15);
        // Matches are accepted from this process alone; entries with another owner are still
        // counted and checked for size and priority.
        if (entry.th32OwnerProcessID == currentProcessId()) {
            foundWorker = foundWorker || entry.th32ThreadID == id;
            foundSelf = foundSelf || entry.th32ThreadID == currentThreadId();
        }
    }
    EXPECT_TRUE(foundWorker);
    EXPECT_TRUE(foundSelf);

    // First starts over; the record size is checked before anything is read.
    ThreadEntry again {};
    again.dwSize = sizeof again;
    EXPECT_TRUE(helper.firstThreadEntry(snapshot, again));
    ThreadEntry tooSmall {};
    // One byte short is enough for both calls to refuse the record.
    tooSmall.dwSize = sizeof tooSmall - 1;
    EXPECT_FALSE(helper.firstThreadEntry(snapshot, tooSmall));
    EXPECT_FALSE(helper.nextThreadEntry(snapshot, tooSmall));
    EXPECT_TRUE(closeHandle(snapshot));
    // The record is still good here, so the refusal comes from the closed handle.
    EXPECT_FALSE(helper.firstThreadEntry(snapshot, again));
    EXPECT_GT(count, 1u);

    gate.open();
    EXPECT_TRUE(waitUntil([&] { return !threadExists(id); }, kPatience));
}

TEST_F(ThreadHelperTest, snapshotContentsOtherThanThreads)
{
    struct Case {
        std::uint32_t flags;
        bool valid;
    };
    // A snapshot needs at least one known kind of content: no flags, the inherit flag alone and
    // 0x100 all fail. Processes or modules alone give a valid handle whose walk over threads is
    // empty.
    const Case cases[] = {
        { 0, false },
        { kTh32csInherit, false },
        { 0x100, false },
        { kTh32csSnapProcess, true },
        { kTh32csSnapModule, true },
    };
    for (const Case& c : cases) {
        const SystemHandle snapshot = helper.takeThreadSnapshot(c.flags, 0);
        EXPECT_EQ(snapshot != kInvalidHandleValue, c.valid) << c.flags;
        if (snapshot == kInvalidHandleValue)
            continue;
        ThreadEntry entry {};
        entry.dwSize = sizeof entry;
        EXPECT_FALSE(helper.firstThreadEntry(snapshot, entry));
        EXPECT_TRUE(closeHandle(snapshot));
    }
    ThreadEntry entry {};
    entry.dwSize = sizeof entry;
    EXPECT_FALSE(helper.firstThreadEntry(kInvalidHandleValue, entry));
    EXPECT_FALSE(helper.nextThreadEntry(0, entry));
}

TEST_F(ThreadHelperTest, endThreadByIdCancelsAStartedThread)
{
    // Its destructor reports that the stack of the ended thread was unwound. With glibc,
    // cancelling a thread runs the destructors of its locals, so the promise is fulfilled although
    // the routine never returns.
    struct Unwound {
        std::promise<void>* done;
        ~Unwound() { done->set_value(); }
    };
    std::promise<void> unwound;
    std::promise<void> started;
    const std::uint32_t id = helper.startThread([&](std::uint32_t) -> std::uint32_t {
        Unwound guard { &unwound };
        started.set_value();
        // Would run until the process ends; nanosleep is a cancellation point.
        for (;;) {
            timespec pause { 0, 1000000 };
            nanosleep(&pause, nullptr);
        }
    });
    ASSERT_NE(id, 0u);
    // The thread must not be ended before its guard exists, or nothing would fulfil the promise.
    // The routine therefore signals after it has set up the guard.
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    helper.endThreadById(id);
    EXPECT_EQ(unwound.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(waitUntil([&] { return !threadExists(id); }, kPatience));
}

TEST_F(ThreadHelperTest, endThreadByIdLeavesThreadsItDidNotStart)
{
    // Neither the calling thread nor the process's first thread is ended.
    helper.endThreadById(currentThreadId());
    // On Linux the first thread of a process has the process id as its thread id, so this names
    // that thread.
    helper.endThreadById(currentProcessId());
    // There is no result to compare; the test passes by still running here.
    SUCCEED();
}

TEST_F(ThreadHelperTest, suspendAndResumeStopAndContinueAChildProcess)
{
    // A separate process is used because stopping acts on a whole process, and the test must go on
    // running to see it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child stays in this loop until it is killed, so it never returns into the test framework
    // and runs the remaining tests a second time.
    if (child == 0) {
        for (;;)
            pause();
    }
    const auto id = static_cast<std::uint32_t>(child);
    auto waitForState = [&](int options, auto matches) {
        return waitUntil(
            [&] {
                int status = 0;
                // With WNOHANG waitpid returns 0 while there is nothing to report, so the
                // condition is polled. A change of state is reported once and then used up, which
                // is why stop and continue are each awaited in turn.
                return waitpid(child, &status, options | WNOHANG) == child && matches(status);
            },
            kPatience);
    };

    EXPECT_EQ(helper.suspendById(id), kStatusSuccess);
    EXPECT_TRUE(waitForState(WUNTRACED, [](int status) { return WIFSTOPPED(status); }));
    EXPECT_EQ(helper.resumeById(id), kStatusSuccess);
    EXPECT_TRUE(waitForState(WCONTINUED, [](int status) { return WIFCONTINUED(status); }));

    kill(child, SIGKILL);
    int status = 0;
    // Until it is reaped a killed child remains as a zombie and its id stays in use. After this
    // call the id names nothing, and suspendById has to say so.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(helper.suspendById(id), kStatusInvalidHandle);
}

TEST_F(ThreadHelperTest, suspendAndResumeRefuseTheOwnProcess)
{
    // Stopping the own process would also stop the caller, and nobody would be left to resume it.
    EXPECT_EQ(helper.suspendById(currentThreadId()), kStatusNotSupported);
    EXPECT_EQ(helper.resumeById(currentThreadId()), kStatusNotSupported);
}

class GuiThreadInfoTest : public ThreadHelperTest {
protected:
    void TearDown() override
    {
        // The reporter set by a test refers to locals that are gone by now, so it is removed
        // before another call could reach it.
        setGuiThreadReporter(nullptr);
        ThreadHelperTest::TearDown();
    }
    static GuiThreadInfo sizedInfo()
    {
        GuiThreadInfo info {};
        // The size must match exactly; one byte more is refused in the test below.
        info.cbSize = sizeof info;
        return info;
    }
};

TEST_F(GuiThreadInfoTest, withoutAReporterNothingIsAGuiThread)
{
    GuiThreadInfo info = sizedInfo();
    EXPECT_FALSE(helper.guiThreadInfo(currentThreadId(), info));
    EXPECT_FALSE(helper.guiThreadInfo(0, info));
}

TEST_F(GuiThreadInfoTest, theEventThreadAnswersThroughItsReporter)
{
    // The reporter reads this by reference, so changing it later switches the answer without
    // setting a new reporter.
    bool willing = true;
    setGuiThreadReporter([&](GuiThreadInfo& info) {
        info.flags = kGuiCaretBlinking | kGuiPopupMenuMode;
        info.hwndActive = 0x1000;
        info.hwndFocus = 0x2000;
        info.hwndCaret = 0x2000;
        info.rcCaret = { 10, 20, 11, 36 };
        return willing;
    });

    GuiThreadInfo info = sizedInfo();
    info.hwndCapture = 0xDEAD; // cleared before the reporter fills in
    ASSERT_TRUE(helper.guiThreadInfo(currentThreadId(), info));
    EXPECT_EQ(info.cbSize, sizeof(GuiThreadInfo));
    EXPECT_EQ(info.flags, kGuiCaretBlinking | kGuiPopupMenuMode);
    EXPECT_EQ(info.hwndActive, 0x1000u);
    EXPECT_EQ(info.hwndCapture, 0u);
    EXPECT_EQ(info.rcCaret.bottom, 36);
    // Id 0 is answered by the reporter as well, which is why the loop over impossible ids leaves
    // it out.
    EXPECT_TRUE(helper.guiThreadInfo(0, info));

    GuiThreadInfo wrongSize = sizedInfo();
    wrongSize.cbSize = sizeof wrongSize + 1;
    EXPECT_FALSE(helper.guiThreadInfo(currentThreadId(), wrongSize));
    for (std::uint32_t id : kNoSuchThreads) {
        if (id != 0) {
            EXPECT_FALSE(helper.guiThreadInfo(id, info)) << id;
        }
    }

    // Another thread of the process is no GUI thread.
    std::promise<std::uint32_t> workerId;
    Gate gate;
    const std::uint32_t worker = helper.startThread([&](std::uint32_t) {
        workerId.set_value(currentThreadId());
        gate.waitOpen();
        return 0u;
    });
    auto workerFuture = workerId.get_future();
    ASSERT_EQ(workerFuture.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(workerFuture.get(), worker);
    // The worker is held at the gate, so it is refused for not being the GUI thread and not
    // because its id is unknown.
    EXPECT_FALSE(helper.guiThreadInfo(worker, info));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !threadExists(worker); }, kPatience));

    // The call passes on the reporter's own refusal, even though the thread is the right one.
    willing = false;
    EXPECT_FALSE(helper.guiThreadInfo(currentThreadId(), info));
}

TEST_F(ThreadHelperTest, copyAndReleaseCarryNoState)
{
    auto other = helper.copy();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->openThreadById(0), 0u);
    other->release();
    // The fixture still destroys helper afterwards, so release() must leave the object itself in
    // place.
    helper.release();
}

} // namespace
