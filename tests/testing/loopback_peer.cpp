#include "testing/loopback_peer.h"

#include "testing/loopback_address.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace {

int newSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    return fd;
}

} // namespace

LoopbackPeer LoopbackPeer::connectTo(std::uint16_t port, const char* address)
{
    // Not bound first: the kernel picks the local port as the connect needs.
    const int fd = connectingSocket(address, port);
    if (fd < 0) {
        throw std::runtime_error("connect");
    }
    return LoopbackPeer(fd);
}

// Binding first fixes the address that the server sees as the client.
LoopbackPeer::LoopbackPeer(std::uint16_t port, const char* fromAddress, std::uint16_t fromPort)
    : m_fd(newSocket())
{
    const int on = 1;
    // Two peers can bind the same address and port only if both set this before bind; their
    // connections then differ by the target port.
    if (fromPort != 0) {
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in from = loopbackAddress(fromPort, fromAddress);
    const sockaddr_in to = loopbackAddress(port);
    // The destructor does not run when a constructor throws, so the failure path closes the socket
    // itself.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0
        || (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(m_fd);
        throw std::runtime_error("connect");
    }
}

LoopbackPeer::LoopbackPeer(int fd)
    : m_fd(fd)
{
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
LoopbackPeer::LoopbackPeer(LoopbackPeer&& other) noexcept
    : received(std::move(other.received))
    , endOfStream(other.endOfStream)
    , wasReset(other.wasReset)
    , m_fd(std::exchange(other.m_fd, -1))
    , m_outgoing(std::move(other.m_outgoing))
    , m_sent(other.m_sent)
    , m_reading(other.m_reading)
    , m_readLimit(other.m_readLimit)
    , m_endWanted(other.m_endWanted)
    , m_ended(other.m_ended)
{
}

LoopbackPeer& LoopbackPeer::operator=(LoopbackPeer&& other) noexcept
{
    if (this != &other) {
        // Releases the connection held so far, which would otherwise leak once m_fd is
        // overwritten.
        close();
        received = std::move(other.received);
        endOfStream = other.endOfStream;
        wasReset = other.wasReset;
        m_fd = std::exchange(other.m_fd, -1);
        m_outgoing = std::move(other.m_outgoing);
        m_sent = other.m_sent;
        m_reading = other.m_reading;
        m_readLimit = other.m_readLimit;
        m_endWanted = other.m_endWanted;
        m_ended = other.m_ended;
    }
    return *this;
}

LoopbackPeer::~LoopbackPeer()
{
    close();
}

std::uint16_t LoopbackPeer::localPort() const
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string LoopbackPeer::clientText() const
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(localPort());
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(localPort());
}

// Sent bytes are not removed from the front: m_sent marks where the unsent part begins.
void LoopbackPeer::send(const std::vector<std::uint8_t>& bytes)
{
    m_outgoing.insert(m_outgoing.end(), bytes.begin(), bytes.end());
}

void LoopbackPeer::endAfterSending()
{
    m_endWanted = true;
}

// Never waits: each step stops when the kernel has no room or no data, and the next call resumes
// there.
void LoopbackPeer::pump()
{
    if (m_fd < 0) {
        return;
    }
    while (m_sent < m_outgoing.size()) {
        // If the kernel takes 4 of 10 bytes, m_sent becomes 4 and the next send offers the last 6.
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test program.
        const ssize_t sent
            = ::send(m_fd, m_outgoing.data() + m_sent, m_outgoing.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) {
            break;
        }
        m_sent += static_cast<std::size_t>(sent);
    }
    // Waits for the queue to empty, since nothing can be written after the shutdown. While the
    // connect is under way shutdown fails, m_ended stays false and a later pump tries again.
    if (m_endWanted && !m_ended && unsent() == 0 && ::shutdown(m_fd, SHUT_WR) == 0) {
        m_ended = true;
    }
    std::uint8_t buffer[65536];
    std::size_t budget = m_readLimit > 0 ? m_readLimit : SIZE_MAX;
    while (m_reading && !endOfStream && budget > 0) {
        // With a limit of 100000, the first read asks for 65536 bytes and, if that is filled, the
        // second for 34464.
        const ssize_t count = ::recv(m_fd, buffer, std::min(sizeof buffer, budget), MSG_DONTWAIT);
        if (count > 0) {
            received.insert(received.end(), buffer, buffer + count);
            budget -= static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) {
            // Stops later pumps from reading; they still write what is queued.
            endOfStream = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN) {
            // A reset, or a connect that was refused; ENOTCONN is a connect
            // still under way.
            endOfStream = true;
            wasReset = true;
        }
        break;
    }
}

bool LoopbackPeer::connected() const
{
    // Not by SO_ERROR, which would take a refusal from the next pump.
    pollfd writable { m_fd, POLLOUT, 0 };
    // A pending connect is not yet writable, so poll answers 0. A refused one can be reported
    // writable too, which is why the error bits are checked. A closed peer's -1 is ignored by poll
    // and gives false.
    return ::poll(&writable, 1, 0) == 1 && (writable.revents & (POLLERR | POLLHUP)) == 0;
}

bool LoopbackPeer::delivered() const
{
    // What the kernel holds unacknowledged: on loopback the other end
    // acknowledges once the bytes are in its socket.
    int unacknowledged = 0;
    // The queue here is checked first, because the kernel count knows nothing of bytes not yet
    // handed to it.
    return unsent() == 0 && ioctl(m_fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

void LoopbackPeer::shutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

void LoopbackPeer::reset()
{
    if (m_fd >= 0) {
        // Lingering for zero seconds makes the close drop unsent data and send a reset.
        const linger hard { 1, 0 };
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close();
}

// May be called repeatedly. Bytes already received and the end flags stay readable afterwards.
void LoopbackPeer::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// True for an empty list, so a wait on it ends at once.
bool allConnected(const std::vector<LoopbackPeer>& peers)
{
    return std::all_of(peers.begin(), peers.end(), [](const LoopbackPeer& peer) { return peer.connected(); });
}

// Bytes still queued in a single peer make this false, so the peers must be pumped while waiting
// for it.
bool allDelivered(const std::vector<LoopbackPeer>& peers)
{
    return std::all_of(peers.begin(), peers.end(), [](const LoopbackPeer& peer) { return peer.delivered(); });
}
