#pragma once

#include "net/component_core.h"
#include "net/server_component.h"
#include "net/socket_address.h"
#include "net/socket_connection.h"
#include "net/socket_listen.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// What a server's handler looks at: the peer besides the data, and its
// client text, written only when a handler asks for it (most events are
// found by the peer alone).
struct ServerEvent : ComponentEvent {
    PeerKey peer;
    void setPeer(PeerKey key)
    {
        peer = key;
        m_clientWritten = false;
    }
    const GbkText& client() const;

private:
    mutable GbkText m_client;
    mutable bool m_clientWritten = false;
};

// The inside of a ServerComponent: its listener and its connections by peer.
class ServerComponent::Impl final : public ComponentCore<ServerComponent, ServerHandlers, ServerEvent>,
                                    public ListenSocketOwner {
public:
    Impl(EventLoop::Impl& loop, ServerComponent& self, ServerHandlers handlers);
    // A copy of `original`, idle.
    Impl(ServerComponent& self, const Impl& original);
    ~Impl();

    std::int32_t port() const { return m_port; }
    void setPort(std::int32_t port);
    bool listening() const { return !m_listeners.empty() || !m_spreadListeners.empty(); }
    int listenError() const { return m_listenError; }
    const std::vector<IpAddress>& listenAddresses() const { return m_listenAddresses; }
    void setListenAddresses(std::vector<IpAddress> addresses);
    void setSpread(ListenerSpread spread) { m_spread = std::make_shared<const ListenerSpread>(std::move(spread)); }
    void takeTurnsFrom(const std::shared_ptr<ListenDescriptor>& listener, std::size_t slot);
    void acceptFrom(const std::vector<std::shared_ptr<ListenDescriptor>>& listeners);
    std::size_t connectionCount() const { return m_connections.size(); }

    Connection* find(const GbkText& client) const;
    Connection* find(PeerKey peer) const;
    // Out of the table, closed without loss, clientLeft raised (nested).
    void closeAndReport(Connection& connection);
    void closeAll();

    void connectionAccepted(int fd, PeerKey peer) override;
    // Opens the accepted connections that waited for an earlier one of
    // their peer to leave, once it has.
    void admitWaiting();

private:
    class Admission;

    void connectionLeft(Connection& connection) override;
    void closeListener();
    void closeOwnListeners();
    void relisten();
    void admit(int fd, PeerKey peer);
    // A connection of this peer waits to be opened.
    bool awaited(PeerKey peer) const;
    void closeWaiting();

    EventLoop::Impl& m_loop;
    std::int32_t m_port = 0;
    std::vector<IpAddress> m_listenAddresses { kEveryIpv4Address };
    std::vector<ListenSocket*> m_listeners;
    // With a spread: the listeners that other loops accept from.
    std::shared_ptr<const ListenerSpread> m_spread;
    std::vector<std::shared_ptr<ListenDescriptor>> m_spreadListeners;
    // Why the last listen failed (an errno); 0 after one that worked.
    int m_listenError = 0;
    // Keyed by the peer address and port: the client text without the text.
    std::unordered_map<PeerKey, Connection*> m_connections;
    // Accepted while a connection of the same peer was still in the table,
    // in the order they came: opened once it has left.
    std::vector<std::pair<PeerKey, int>> m_waiting;
    // Runs admitWaiting from the loop; the loop owns it.
    Admission* m_admission = nullptr;
};
