#include "net/socket_self_connect.h"

#include "net/monotonic_clock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace {

// The kernel's range of local ports for connects, as low << 16 | high; the
// whole of 1–65535 when it cannot be read, so every connect is checked.
std::atomic<std::uint32_t> knownRange { 0 };
std::atomic<std::int64_t> rangeReadAt { 0 };

std::uint32_t readRange()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (!(file >> low >> high) || low > high || high > 65535) {
        return 1u << 16 | 65535u;
    }
    return low << 16 | high;
}

} // namespace

bool mayConnectToItself(std::uint16_t port)
{
    constexpr std::chrono::milliseconds kRangeRefresh { 1000 };
    const std::int64_t now = monotonicNanos();
    std::uint32_t range = knownRange.load(std::memory_order_relaxed);
    // Two loops may both read it now and then: they store the same.
    if (range == 0 || now - rangeReadAt.load(std::memory_order_relaxed) >= nanosOf(kRangeRefresh)) {
        range = readRange();
        knownRange.store(range, std::memory_order_relaxed);
        rangeReadAt.store(now, std::memory_order_relaxed);
    }
    return port >= (range >> 16) && port <= (range & 0xffffu);
}

bool connectedToItself(int fd, const PeerKey& target)
{
    // The peer is the target we connected to, so the local address alone
    // tells: one call per connect, of either family.
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    const PeerKey own = peerKeyOf(local);
    return !own.empty() && own == target;
}
