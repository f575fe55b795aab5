#pragma once

#include "net/component_core.h"
#include "net/server_component.h"
#include "net/socket_address.h"
#include "net/socket_connection.h"
#include "net/socket_listen.h"

#include <unordered_map>

// What a server's handler looks at: the client text besides the data.
struct ServerEvent : ComponentEvent {
    GbkText client;
};

// The inside of a ServerComponent: its listener, its connections by peer, and
// what it shares with the client component.
class ServerComponent::Impl final : public ListenSocketOwner, public ConnectionOwner {
public:
    using Core = ComponentCore<ServerComponent, ServerHandlers, ServerEvent>;

    Impl(EventLoop::Impl& loop, ServerComponent& self, ServerHandlers handlers);
    // A copy of `original`, idle.
    Impl(ServerComponent& self, const Impl& original);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Core& core() { return m_core; }
    const Core& core() const { return m_core; }
    std::int32_t port() const { return m_port; }
    void setPort(std::int32_t port);
    bool listening() const { return m_listener != nullptr; }
    std::size_t connectionCount() const { return m_connections.size(); }

    Connection* find(const GbkText& client) const;
    // Out of the table, closed without loss, clientLeft raised (nested).
    void closeAndReport(Connection& connection);
    void closeAll();

    void connectionAccepted(int fd, PeerKey peer) override;
    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) override;
    void connectionForwarded(Connection& connection, std::size_t bytes) override;
    void connectionInputEnded(Connection& connection) override;
    void connectionBroken(Connection& connection) override;
    void connectionDrained(Connection& connection) override;

private:
    void closeListener();
    void raise(Core::Handler ServerHandlers::*event, PeerKey peer, std::span<const std::uint8_t> data = {},
        std::size_t forwarded = 0);

    EventLoop::Impl& m_loop;
    Core m_core;
    std::int32_t m_port = 0;
    ListenSocket* m_listener = nullptr;
    // Keyed by the peer address and port: the client text without the text.
    std::unordered_map<PeerKey, Connection*> m_connections;
};
