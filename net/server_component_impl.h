#pragma once

#include "net/server_component.h"
#include "net/socket_address.h"
#include "net/socket_connection.h"
#include "net/socket_listen.h"

#include <memory>
#include <unordered_map>
#include <vector>

// The inside of a ServerComponent: its listener, its connections by peer, and
// the event being handled.
class ServerComponent::Impl final : public ListenSocketOwner, public ConnectionOwner {
public:
    Impl(EventLoop& loop, ServerComponent& self, ServerHandlers handlers);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const GbkText& tag() const { return m_tag; }
    void setTag(GbkText tag) { m_tag = std::move(tag); }
    std::int32_t port() const { return m_port; }
    void setPort(std::int32_t port);
    bool listening() const { return m_listener != nullptr; }
    Ipv4Address listenAddress() const { return m_listenAddress; }
    void setListenAddress(Ipv4Address address);
    void setHalfClose(bool on) { m_halfClose = on; }
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    const GbkText& currentClient() const;
    PeerKey currentPeer() const { return m_currentPeer; }
    std::span<const std::uint8_t> currentData() const { return m_currentData; }
    std::size_t forwardedBytes() const { return m_currentForwarded; }
    std::size_t connectionCount() const { return m_connections.size(); }

    Connection* find(const GbkText& client) const;
    Connection* find(PeerKey peer) const;
    // Out of the table, closed without loss, clientLeft raised (nested).
    void closeAndReport(Connection& connection);
    void closeAll();
    ServerComponent& makeCopy();

    void connectionAccepted(int fd, PeerKey peer) override;
    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) override;
    void connectionForwarded(Connection& connection, std::size_t bytes) override;
    void connectionInputEnded(Connection& connection) override;
    void connectionBroken(Connection& connection) override;
    void connectionDrained(Connection& connection) override;

private:
    using Handler = std::function<void(ServerComponent&)>;

    void closeListener();
    void relisten();
    void raise(
        Handler ServerHandlers::*event, PeerKey peer, std::span<const std::uint8_t> data, std::size_t forwarded = 0);

    EventLoop& m_eventLoop;
    EventLoop::Impl& m_loop;
    ServerComponent& m_self;
    std::shared_ptr<const ServerHandlers> m_handlers;
    GbkText m_tag;
    std::int32_t m_port = 0;
    Ipv4Address m_listenAddress = kEveryLocalAddress;
    bool m_halfClose = false;
    std::chrono::milliseconds m_idleTimeout = kHalfCloseIdleTimeout;
    ListenSocket* m_listener = nullptr;
    // Keyed by the peer address and port: the client text without the text.
    std::unordered_map<PeerKey, Connection*> m_connections;

    // The event being handled; saved and restored around a nested clientLeft.
    // Its client text is written only when a handler asks for it: most
    // events are found by the peer alone.
    PeerKey m_currentPeer = 0;
    mutable GbkText m_currentClient;
    mutable bool m_currentClientWritten = false;
    std::span<const std::uint8_t> m_currentData;
    std::size_t m_currentForwarded = 0;
    int m_eventDepth = 0;

    // Copies made from this template (or from its copies) live here.
    Impl* m_template = nullptr;
    std::vector<std::unique_ptr<ServerComponent>> m_copies;
};
