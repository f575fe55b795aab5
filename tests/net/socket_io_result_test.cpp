// How the answers of reads, writes and splices are sorted.
#include "net/socket_io_result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Stands for a call that answered `returned` with errno set to `error`.
IoOutcome sorted(bool reading, ssize_t returned, int error)
{
    // errno is set inside the call, as a system call would do it, so nothing the sorting does
    // before calling can disturb the value it reads afterwards.
    const auto call = [&] {
        errno = error;
        return returned;
    };
    return reading ? readSorted(call) : writeSorted(call);
}

// The same answer can mean different things by direction: 0 is the end of the stream for a read
// but wouldBlock for a write, and EINVAL is unsupported for a read but a plain failure for a
// write.
TEST(IoResult, answersAreSortedByWhatTheyMeanForAReadOrAWrite)
{
    constexpr bool kRead = true;
    constexpr bool kWrite = false;
    struct Case {
        const char* what;
        bool reading;
        ssize_t returned;
        int error;
        IoResult result;
        // Zero unless bytes moved: a returned -1 must not end up here, where it would turn into a
        // huge unsigned count.
        std::size_t count;
    };
    const Case cases[] = {
        { "bytes read", kRead, 300, 0, IoResult::moved, 300 },
        { "end of stream", kRead, 0, 0, IoResult::endOfStream, 0 },
        { "nothing to read now", kRead, -1, EAGAIN, IoResult::wouldBlock, 0 },
        { "reset on a read", kRead, -1, ECONNRESET, IoResult::failed, 0 },
        { "timed out", kRead, -1, ETIMEDOUT, IoResult::failed, 0 },
        { "splice not here", kRead, -1, EINVAL, IoResult::unsupported, 0 },
        { "splice not built", kRead, -1, ENOSYS, IoResult::unsupported, 0 },
        { "bytes written", kWrite, 300, 0, IoResult::moved, 300 },
        { "took nothing", kWrite, 0, 0, IoResult::wouldBlock, 0 },
        { "no room", kWrite, -1, EAGAIN, IoResult::wouldBlock, 0 },
        { "broken pipe", kWrite, -1, EPIPE, IoResult::failed, 0 },
        { "reset on a write", kWrite, -1, ECONNRESET, IoResult::failed, 0 },
        { "a splice out that cannot be", kWrite, -1, EINVAL, IoResult::failed, 0 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const IoOutcome outcome = sorted(test.reading, test.returned, test.error);
        EXPECT_EQ(outcome.result, test.result);
        EXPECT_EQ(outcome.count, test.count);
    }
}

// The call fails twice with EINTR and then answers 7, so three calls show both that the retry goes
// on past one interruption and that it stops at the first real answer. The interruptions
// themselves leave no trace in the outcome.
TEST(IoResult, aCallASignalInterruptedIsMadeAgain)
{
    for (const bool reading : { true, false }) {
        SCOPED_TRACE(reading ? "read" : "write");
        int calls = 0;
        const auto call = [&]() -> ssize_t {
            if (++calls < 3) {
                errno = EINTR;
                return -1;
            }
            return 7;
        };
        const IoOutcome outcome = reading ? readSorted(call) : writeSorted(call);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(outcome.result, IoResult::moved);
        EXPECT_EQ(outcome.count, 7u);
    }
}

} // namespace
