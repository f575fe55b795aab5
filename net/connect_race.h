#pragma once

#include "net/event_loop_impl.h"
#include "net/name_lookups.h"
#include "net/socket_connector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A connect to a target of several addresses (a host name, "localhost"), as
// RFC 8305 has it: the addresses in the resolver's order with the families
// interleaved, the preferred one (the address that answered last time)
// first; each next attempt starts kNextAttemptDelay after the previous one,
// or at once when that one failed; the first to connect wins and the others
// are closed before a byte was sent. The whole, lookup included, ends at one
// deadline. The owner hears once: the winner's socket, or the failure of the
// last attempt when every address failed.
class ConnectRace final : public Pollable, public LookupWaiter, public ConnectorOwner {
public:
    // `known`: the target's addresses when they need no lookup; otherwise
    // `host` is looked up first.
    static ConnectRace* start(EventLoop::Impl& loop, ConnectorOwner& owner, const std::string& host,
        const std::optional<IpAddresses>& known, std::uint16_t port, std::int64_t deadline,
        const std::optional<IpAddress>& preferred);

    // The owner forgets it: no connectDone follows, every attempt is closed.
    void cancel();

    void onEvents(std::uint32_t) override { }
    void onDeadline() override;
    void lookupDone(const IpAddresses& addresses) override;
    void connectDone(int fd, PeerKey peer, const ConnectFailure& failure) override;

private:
    ConnectRace(EventLoop::Impl& loop, ConnectorOwner& owner, std::uint16_t port, std::int64_t deadline,
        const std::optional<IpAddress>& preferred);

    void begin(const IpAddresses& addresses);
    void startNext();
    void stopAttempts();
    void finish(int fd, PeerKey peer, const ConnectFailure& failure);

    EventLoop::Impl& m_loop;
    ConnectorOwner* m_owner;
    const std::int64_t m_deadline;
    const std::optional<IpAddress> m_preferred;
    IpAddresses m_addresses;
    std::size_t m_next = 0;
    // The attempts still under way.
    std::vector<Connector*> m_attempts;
    ConnectFailure m_failure;
    std::uint64_t m_lookup = 0;
    const std::uint16_t m_port;
};
