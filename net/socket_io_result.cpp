#include "net/socket_io_result.h"

#include <cerrno>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

bool sortRead(ssize_t returned, IoOutcome& outcome)
{
    if (returned > 0) {
        outcome = { IoResult::moved, static_cast<std::size_t>(returned) };
        return true;
    }
    if (returned == 0) {
        outcome = { IoResult::endOfStream, 0 };
        return true;
    }
    const int error = errno;
    if (error == EINTR) {
        return false;
    }
    if (wouldBlock(error)) {
        outcome = { IoResult::wouldBlock, 0 };
    } else if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // Only splice answers these for a connected socket.
        outcome = { IoResult::unsupported, 0 };
    } else {
        outcome = { IoResult::failed, 0 };
    }
    return true;
}

bool sortWrite(ssize_t returned, IoOutcome& outcome)
{
    if (returned > 0) {
        outcome = { IoResult::moved, static_cast<std::size_t>(returned) };
        return true;
    }
    // A write that took nothing without an error (a splice from a pipe that
    // turned out empty) leaves everything where it is, as a full socket does.
    if (returned == 0) {
        outcome = { IoResult::wouldBlock, 0 };
        return true;
    }
    const int error = errno;
    if (error == EINTR) {
        return false;
    }
    outcome = { wouldBlock(error) ? IoResult::wouldBlock : IoResult::failed, 0 };
    return true;
}
