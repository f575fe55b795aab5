#pragma once

// Addresses and ports on 127.0.0.x and ::1 for tests and benchmarks, and
// plain blocking sockets for those that need a port owner or a client other
// than the program's own components.

#include "net/socket_address.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>

// `address` (any 127.0.0.x) at `port`; throws on a text that is no IPv4
// address.
sockaddr_in loopbackAddress(std::uint16_t port, const char* address = "127.0.0.1");
// `address` of either family ("::1", "127.0.0.2") at `port`; throws on a
// text that is no address.
PeerKey peerAt(const char* address, std::uint16_t port);
// The address of a numeric text; throws on a text that is none.
IpAddress ipAddressOf(const char* text);

// Whether this machine has ::1: tests of IPv6 skip, saying so, without it.
bool haveIpv6Loopback();
inline constexpr const char* kNoIpv6Loopback = "this machine has no IPv6 loopback (::1)";
// The address a socket is bound to.
sockaddr_in localAddressOf(int fd);

// A port that no socket holds right now on any address of either family,
// below the range the
// kernel picks the local ports of outgoing connections from. A port free on
// 127.0.0.1 alone is not enough: a listen on every address cannot share it
// with another program's connections (thousands of them in TIME_WAIT on
// other loopback addresses), and a probe of a port in that range can now and
// then connect to itself (TCP's simultaneous open) and find it taken.
std::uint16_t unusedLoopbackPort();

// A port every connect to 127.0.0.1 or ::1 is refused at, for as long as
// this lives. A port merely free when picked is not enough: a test running
// beside may listen on it the next moment, or hold it with a full accept
// queue, and a connect that should be refused then succeeds or times out.
// So the port stays bound, on every address of both families, without a
// listen and without address reuse, which keeps every other socket off it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// For setOutboundSocketHook: what the kernel does by chance after many
// failed connects to a free port of its ephemeral range, made certain: the
// outbound socket's local address and port are the target's own, so its
// connect joins it to itself.
void bindToTarget(int fd, const PeerKey& target);

// A blocking connection to 127.0.0.1:`port`, or -1.
int connectedLoopbackSocket(std::uint16_t port);
// A non-blocking socket whose connect to `address`:`port` (any 127.0.0.x, or
// ::1) is under way or made, or -1 when it failed at once.
int connectingSocket(const char* address, std::uint16_t port);
// Whether something accepts a connection at `address`:`port` (into its
// backlog: nobody need accept it). On loopback the answer is immediate.
bool acceptsConnections(const char* address, std::uint16_t port);

// Whether the peer has ended the connection (end of stream or a reset),
// without waiting; bytes still arriving are read and dropped.
bool connectionEnded(int fd);

// For blocking sockets: every accept, read and write gives up after ten
// seconds, so a test that goes wrong fails instead of hanging.
void boundBlockingWaits(int fd);
// Everything a blocking socket reads until the peer's end of stream (or an
// error, or the bound wait).
std::string readToEnd(int fd);
