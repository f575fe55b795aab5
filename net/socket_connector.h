#pragma once

#include "net/connect_failure.h"
#include "net/event_loop_impl.h"
#include "net/name_lookups.h"
#include "net/socket_address.h"
#include "net/socket_pollable.h"

#include <chrono>
#include <cstdint>
#include <string>

struct in_addr;
struct sockaddr_in;

// Told once how a connect ended: a connected non-blocking socket, or -1 and
// why (`failure`, of no meaning for a socket). Always from the loop, never from inside Connector::start. The socket is
// still registered with the loop, pointing at the finished connector: the
// taker points the registration at itself (Connection::Watched::already) or
// closes the socket, never adds it anew.
class ConnectorOwner {
public:
    virtual void connectDone(int fd, PeerKey peer, const ConnectFailure& failure) = 0;

protected:
    ~ConnectorOwner() = default;
};

// For tests: called with every outbound socket just before its connect, so a
// test can bind it to a chosen local address and port. nullptr: none.
using OutboundSocketHook = void (*)(int fd, const sockaddr_in& target);
void setOutboundSocketHook(OutboundSocketHook hook);

// Outbound connects of this process that reached their own socket and were
// failed for it.
std::uint64_t selfConnectsRefused();

// One outbound connect under way, never blocking the loop: a dotted address
// goes straight to a non-blocking connect watched for writability; a host
// name is looked up first. The whole of it is bounded by one deadline.
class Connector final : public Pollable, public LookupWaiter {
public:
    static Connector* start(EventLoop::Impl& loop, ConnectorOwner& owner, const std::string& host, std::int32_t port,
        std::chrono::milliseconds timeout);
    ~Connector() override;

    // The owner forgets it: no connectDone follows, the socket is closed.
    void cancel();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;
    void lookupDone(const std::optional<in_addr>& address) override;

private:
    Connector(EventLoop::Impl& loop, ConnectorOwner& owner, std::uint16_t port);

    void connectTo(const in_addr& address);
    void finish(int fd);
    // Fails from the loop, soon, for `problem` (and the errno behind it).
    void failSoon(ConnectProblem problem, int error = 0);
    // Fails now, for what the kernel said of the socket (or for `problem`).
    void fail(ConnectProblem problem, int error = 0);

    EventLoop::Impl& m_loop;
    ConnectorOwner* m_owner;
    std::int64_t m_deadline = 0;
    PeerKey m_peer = 0;
    std::uint64_t m_lookup = 0;
    int m_fd = -1;
    std::uint16_t m_port;
    bool m_failed = false;
    // The connect may have reached its own socket: asked once it completes.
    bool m_checkSelf = true;
    ConnectFailure m_failure;
};
