#pragma once

#include "net/connect_failure.h"
#include "net/event_loop_impl.h"
#include "net/socket_address.h"
#include "net/socket_pollable.h"

#include <cstdint>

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
using OutboundSocketHook = void (*)(int fd, const PeerKey& target);
void setOutboundSocketHook(OutboundSocketHook hook);

// Outbound connects of this process that reached their own socket and were
// failed for it.
std::uint64_t selfConnectsRefused();

// One outbound connect to one address under way, never blocking the loop: a
// non-blocking connect watched for writability, given up at `deadline`
// (monotonicNanos). Names and several addresses are the connect race's
// (net/connect_race.h).
class Connector final : public Pollable {
public:
    static Connector* start(EventLoop::Impl& loop, ConnectorOwner& owner, const PeerKey& target, std::int64_t deadline);
    // Fails from the loop, soon, for `problem`: a connect that never got as
    // far as an address.
    static Connector* failing(EventLoop::Impl& loop, ConnectorOwner& owner, ConnectProblem problem);
    ~Connector() override;

    // The owner forgets it: no connectDone follows, the socket is closed.
    void cancel();

    void onEvents(std::uint32_t events) override;
    void onDeadline() override;

private:
    Connector(EventLoop::Impl& loop, ConnectorOwner& owner);

    void connectTo(const PeerKey& target);
    void finish(int fd);
    // Fails from the loop, soon, for `problem` (and the errno behind it).
    void failSoon(ConnectProblem problem, int error = 0);
    // Fails now, for what the kernel said of the socket (or for `problem`).
    void fail(ConnectProblem problem, int error = 0);

    EventLoop::Impl& m_loop;
    ConnectorOwner* m_owner;
    PeerKey m_peer;
    int m_fd = -1;
    bool m_failed = false;
    // The connect may have reached its own socket: asked once it completes.
    bool m_checkSelf = true;
    ConnectFailure m_failure;
};
