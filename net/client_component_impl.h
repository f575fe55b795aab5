#pragma once

#include "net/client_component.h"
#include "net/socket_connection.h"

#include <memory>
#include <vector>

class ClientComponent::Impl final : public ConnectionOwner {
public:
    using Handler = std::function<void(ClientComponent&)>;

    Impl(EventLoop& loop, ClientComponent& self, ClientHandlers handlers);
    ~Impl();

    EventLoop& m_eventLoop;
    EventLoop::Impl& m_loop;
    ClientComponent& m_self;
    std::shared_ptr<const ClientHandlers> m_handlers;
    GbkText m_tag;
    std::chrono::milliseconds m_connectTimeout = kConnectTimeout;
    Connection* m_connection = nullptr;
    std::span<const std::uint8_t> m_currentData;

    ClientComponent* m_template = nullptr;
    std::vector<std::unique_ptr<ClientComponent>> m_copies;

    void closeConnection();
    void raise(Handler ClientHandlers::*event, std::span<const std::uint8_t> data);

    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) override;
    void connectionPeerClosed(Connection& connection) override;
    void connectionDrained(Connection& connection) override;
};
