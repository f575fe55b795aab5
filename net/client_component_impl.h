#pragma once

#include "net/client_component.h"
#include "net/socket_connection.h"
#include "net/socket_connector.h"
#include "net/socket_tuning.h"

#include <memory>
#include <vector>

// The inside of a ClientComponent: at most one connect under way or one
// connection, never both.
class ClientComponent::Impl final : public ConnectionOwner, public ConnectorOwner {
public:
    Impl(EventLoop& loop, ClientComponent& self, ClientHandlers handlers);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const GbkText& tag() const { return m_tag; }
    void setTag(GbkText tag) { m_tag = std::move(tag); }
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
    void setHalfClose(bool on) { m_halfClose = on; }
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    bool connecting() const { return m_connector != nullptr; }
    Connection* connection() const { return m_connection; }
    std::span<const std::uint8_t> currentData() const { return m_currentData; }
    std::size_t forwardedBytes() const { return m_currentForwarded; }

    void connect(const GbkText& address, std::int32_t port);
    // Quietly: the connect under way is cancelled, the connection closed
    // without loss.
    void close();
    void setReading(bool reading);
    ClientComponent& makeCopy();

    void connectDone(int fd, PeerKey peer) override;
    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) override;
    void connectionForwarded(Connection& connection, std::size_t bytes) override;
    void connectionInputEnded(Connection& connection) override;
    void connectionBroken(Connection& connection) override;
    void connectionDrained(Connection& connection) override;

private:
    using Handler = std::function<void(ClientComponent&)>;

    void raise(Handler ClientHandlers::*event, std::span<const std::uint8_t> data, std::size_t forwarded = 0);
    void raiseBroken();

    EventLoop& m_eventLoop;
    EventLoop::Impl& m_loop;
    ClientComponent& m_self;
    std::shared_ptr<const ClientHandlers> m_handlers;
    GbkText m_tag;
    std::chrono::milliseconds m_connectTimeout = kConnectTimeout;
    std::chrono::milliseconds m_idleTimeout = kHalfCloseIdleTimeout;
    bool m_halfClose = false;
    bool m_reading = true;
    // connectionBroken is raised once per connection.
    bool m_brokenRaised = false;
    Connector* m_connector = nullptr;
    Connection* m_connection = nullptr;
    std::span<const std::uint8_t> m_currentData;
    std::size_t m_currentForwarded = 0;

    Impl* m_template = nullptr;
    std::vector<std::unique_ptr<ClientComponent>> m_copies;
};
