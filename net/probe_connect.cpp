#include "net/probe_connect.h"

#include "net/monotonic_clock.h"
#include "net/name_resolver.h"
#include "net/socket_self_connect.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Opens a socket connected to `target`, waiting at most until `deadline`;
// answers -1 on refusal, timeout or any other failure.
int connectBefore(const PeerKey& peer, std::int64_t deadline)
{
    sockaddr_storage target {};
    const auto length = static_cast<socklen_t>(socketAddressOf(peer, target));
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        ::close(fd);
        return -1;
    }
    for (;;) {
        const std::int64_t remaining = deadline - monotonicNanos();
        if (remaining <= 0) {
            ::close(fd);
            return -1;
        }
        pollfd waiting { fd, POLLOUT, 0 };
        const int ready = ::poll(&waiting, 1, static_cast<int>((remaining + 999'999) / 1'000'000));
        if (ready <= 0) {
            continue; // interrupted or not yet: re-checks the deadline
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
}

} // namespace

bool probeConnect(const IpAddress& address, std::int32_t port, std::int64_t deadline)
{
    if (port < 1 || port > 65535) {
        return false;
    }
    const PeerKey target { address, static_cast<std::uint16_t>(port) };
    const int fd = connectBefore(target, deadline);
    if (fd < 0) {
        return false;
    }
    // A port in the range the kernel picks outgoing ports from can be
    // reached by the probe's own socket: that is no listener, so the port
    // still counts as free. Nothing was sent or read: closing at once holds
    // no connection open to the port's owner.
    const bool answered = !connectedToItself(fd, target);
    ::close(fd);
    return answered;
}

bool probeConnect(const GbkText& address, std::int32_t port, std::chrono::milliseconds timeout, NameResolver& resolver)
{
    if (port < 1 || port > 65535) {
        return false;
    }
    const std::int64_t deadline
        = monotonicNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    for (const IpAddress& host : resolver.resolve(address, deadline)) {
        if (probeConnect(host, port, deadline)) {
            return true;
        }
    }
    return false;
}
