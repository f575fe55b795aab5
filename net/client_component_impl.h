#pragma once

#include "net/client_component.h"
#include "net/component_core.h"
#include "net/socket_connection.h"
#include "net/socket_connector.h"

// The inside of a ClientComponent: at most one connect under way or one
// connection, never both; and what it shares with the server component.
class ClientComponent::Impl final : public ConnectionOwner, public ConnectorOwner {
public:
    using Core = ComponentCore<ClientComponent, ClientHandlers, ComponentEvent>;

    Impl(EventLoop::Impl& loop, ClientComponent& self, ClientHandlers handlers);
    // A copy of `original`, idle.
    Impl(ClientComponent& self, const Impl& original);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Core& core() { return m_core; }
    const Core& core() const { return m_core; }
    bool connecting() const { return m_connector != nullptr; }
    Connection* connection() const { return m_connection; }

    void connect(const GbkText& address, std::int32_t port);
    // Quietly: the connect under way is cancelled, the connection closed
    // without loss.
    void close();
    void setReading(bool reading);

    void connectDone(int fd, PeerKey peer) override;
    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) override;
    void connectionForwarded(Connection& connection, std::size_t bytes) override;
    void connectionInputEnded(Connection& connection) override;
    void connectionBroken(Connection& connection) override;
    void connectionDrained(Connection& connection) override;

private:
    void raise(
        Core::Handler ClientHandlers::*event, std::span<const std::uint8_t> data = {}, std::size_t forwarded = 0);
    void raiseBroken();

    EventLoop::Impl& m_loop;
    Core m_core;
    Connector* m_connector = nullptr;
    Connection* m_connection = nullptr;
    bool m_reading = true;
    // connectionBroken is raised once per connection.
    bool m_brokenRaised = false;
};
