#include "net/socket_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The soft limit as last read: a system call per accepted socket would cost
// more than the check is worth, and the limit changes only here (or in a
// test, before its loops start).
std::atomic<int> knownLimit { 0 };

int openFilesLimit()
{
    int limit = knownLimit.load(std::memory_order_relaxed);
    if (limit == 0) {
        rlimit current {};
        limit = getrlimit(RLIMIT_NOFILE, &current) == 0 && current.rlim_cur < 1u << 30
            ? static_cast<int>(current.rlim_cur)
            : 1 << 30;
        knownLimit.store(limit, std::memory_order_relaxed);
    }
    return limit;
}

} // namespace

void raiseOpenFileLimit()
{
    knownLimit.store(0, std::memory_order_relaxed);
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool releasedFromReserve(int fd)
{
    if (fd < 0 || fd < openFilesLimit() - kReservedDescriptors) {
        return false;
    }
    ::close(fd);
    errno = EMFILE;
    return true;
}
