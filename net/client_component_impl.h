#pragma once

#include "net/client_component.h"
#include "net/component_core.h"
#include "net/connect_race.h"
#include "net/socket_connection.h"
#include "net/socket_connector.h"

// The inside of a ClientComponent: at most one connect under way or one
// connection, never both.
class ClientComponent::Impl final : public ComponentCore<ClientComponent, ClientHandlers, ComponentEvent>,
                                    public ConnectorOwner {
public:
    Impl(EventLoop::Impl& loop, ClientComponent& self, ClientHandlers handlers);
    // A copy of `original`, idle.
    Impl(ClientComponent& self, const Impl& original);
    ~Impl();

    bool connecting() const { return m_connector != nullptr || m_race != nullptr; }
    Connection* connection() const { return m_connection; }

    void connect(const GbkText& address, std::int32_t port, const std::optional<IpAddress>& preferred);
    // Quietly: the connect under way is cancelled, the connection closed
    // without loss.
    void close();
    void setReading(bool reading);
    RelayedPair* pair() const { return m_pair; }
    void setPair(RelayedPair* pair);

    void connectDone(int fd, PeerKey peer, const ConnectFailure& failure) override;

private:
    // connectionBroken, once per connection; the connection stays ours (and
    // open) until disconnect() or connect().
    void connectionLeft(Connection& connection) override;

    EventLoop::Impl& m_loop;
    // A target of one address connects at once; one of several races.
    Connector* m_connector = nullptr;
    ConnectRace* m_race = nullptr;
    Connection* m_connection = nullptr;
    RelayedPair* m_pair = nullptr;
    bool m_reading = true;
    bool m_brokenRaised = false;
};
