// How the answers of reads, writes and splices are sorted.
#include "net/socket_io_result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct Case {
    const char* what;
    ssize_t returned;
    int error;
    IoResult result;
    std::size_t count;
};

void expectSorted(const Case& test, IoOutcome (*sort)(ssize_t returned, int error))
{
    SCOPED_TRACE(test.what);
    const IoOutcome outcome = sort(test.returned, test.error);
    EXPECT_EQ(outcome.result, test.result);
    EXPECT_EQ(outcome.count, test.count);
}

IoOutcome readOf(ssize_t returned, int error)
{
    return readSorted([&] {
        errno = error;
        return returned;
    });
}

IoOutcome writeOf(ssize_t returned, int error)
{
    return writeSorted([&] {
        errno = error;
        return returned;
    });
}

TEST(IoResult, readsAreSortedByWhatTheyAnswered)
{
    const Case cases[] = {
        { "bytes", 300, 0, IoResult::moved, 300 },
        { "end of stream", 0, 0, IoResult::endOfStream, 0 },
        { "nothing now", -1, EAGAIN, IoResult::wouldBlock, 0 },
        { "reset", -1, ECONNRESET, IoResult::failed, 0 },
        { "timed out", -1, ETIMEDOUT, IoResult::failed, 0 },
        { "splice not here", -1, EINVAL, IoResult::unsupported, 0 },
        { "splice not built", -1, ENOSYS, IoResult::unsupported, 0 },
    };
    for (const Case& test : cases) {
        expectSorted(test, readOf);
    }
}

TEST(IoResult, writesAreSortedByWhatTheyAnswered)
{
    const Case cases[] = {
        { "bytes", 300, 0, IoResult::moved, 300 },
        { "took nothing", 0, 0, IoResult::wouldBlock, 0 },
        { "no room", -1, EAGAIN, IoResult::wouldBlock, 0 },
        { "broken pipe", -1, EPIPE, IoResult::failed, 0 },
        { "reset", -1, ECONNRESET, IoResult::failed, 0 },
        { "a splice that cannot be", -1, EINVAL, IoResult::failed, 0 },
    };
    for (const Case& test : cases) {
        expectSorted(test, writeOf);
    }
}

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
