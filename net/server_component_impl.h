#pragma once

#include "net/server_component.h"
#include "net/socket_address.h"
#include "net/socket_connection.h"
#include "net/socket_listener.h"

#include <memory>
#include <unordered_map>
#include <vector>

class ServerComponent::Impl final : public ListenerOwner, public ConnectionOwner {
public:
    Impl(EventLoop& loop, ServerComponent& self, ServerHandlers handlers);
    ~Impl();

    using Handler = std::function<void(ServerComponent&)>;

    EventLoop& m_eventLoop;
    EventLoop::Impl& m_loop;
    ServerComponent& m_self;
    std::shared_ptr<const ServerHandlers> m_handlers;
    GbkText m_tag;
    std::int32_t m_port = 0;
    Listener* m_listener = nullptr;
    // Keyed by the peer address and port: the client text without the text.
    std::unordered_map<PeerKey, Connection*> m_connections;

    // The event being handled; saved and restored around a nested clientLeft.
    GbkText m_currentClient;
    std::span<const std::uint8_t> m_currentData;
    int m_eventDepth = 0;

    // Copies made from this template (or from its copies) live here.
    ServerComponent* m_template = nullptr;
    std::vector<std::unique_ptr<ServerComponent>> m_copies;

    void closeListener();
    Connection* find(const GbkText& client) const;
    void raise(Handler ServerHandlers::*event, PeerKey peer, std::span<const std::uint8_t> data);
    void raiseClientLeft(PeerKey peer);

    void connectionAccepted(int fd, PeerKey peer) override;
    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) override;
    void connectionPeerClosed(Connection& connection) override;
    void connectionDrained(Connection& connection) override;
};
