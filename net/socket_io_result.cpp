#include "net/socket_io_result.h"

#include <cerrno>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

IoResult readError(int error)
{
    if (wouldBlock(error)) {
        return IoResult::wouldBlock;
    }
    // Only splice answers these for a connected socket.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        return IoResult::unsupported;
    }
    return IoResult::failed;
}

IoResult writeError(int error)
{
    return wouldBlock(error) ? IoResult::wouldBlock : IoResult::failed;
}

// A count, what an answer of 0 means, or an error as `ofError` sorts it.
// Answers false for a call a signal interrupted.
bool sortAnswer(ssize_t returned, IoResult ofZero, IoResult (*ofError)(int), IoOutcome& outcome)
{
    if (returned >= 0) {
        outcome = { returned > 0 ? IoResult::moved : ofZero, static_cast<std::size_t>(returned) };
        return true;
    }
    const int error = errno;
    if (error == EINTR) {
        return false;
    }
    outcome = { ofError(error), 0 };
    return true;
}

} // namespace

bool sortRead(ssize_t returned, IoOutcome& outcome)
{
    return sortAnswer(returned, IoResult::endOfStream, readError, outcome);
}

bool sortWrite(ssize_t returned, IoOutcome& outcome)
{
    // A write that took nothing without an error (a splice from a pipe that
    // turned out empty) leaves everything where it is, as a full socket does.
    return sortAnswer(returned, IoResult::wouldBlock, writeError, outcome);
}
