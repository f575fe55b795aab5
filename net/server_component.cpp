#include "net/server_component_impl.h"

#include "net/client_component_impl.h"

#include <unistd.h>

ServerComponent::Impl::Impl(EventLoop& loop, ServerComponent& self, ServerHandlers handlers)
    : m_eventLoop(loop)
    , m_loop(loopInside(loop))
    , m_self(self)
    , m_handlers(std::make_shared<const ServerHandlers>(std::move(handlers)))
{
}

ServerComponent::Impl::~Impl()
{
    // Copies first: they may still hold connections that go to the loop.
    m_copies.clear();
    closeListener();
    // No event any more: the component is going away. The loop still
    // delivers what is queued and closes each connection without loss.
    for (auto& [peer, connection] : m_connections) {
        connection->close();
    }
}

void ServerComponent::Impl::setPort(std::int32_t port)
{
    if (port == m_port) {
        return;
    }
    m_port = port;
    relisten();
}

void ServerComponent::Impl::setListenAddress(Ipv4Address address)
{
    if (address == m_listenAddress) {
        return;
    }
    m_listenAddress = address;
    if (m_port != 0) {
        relisten();
    }
}

void ServerComponent::Impl::relisten()
{
    closeListener();
    if (m_port >= 1 && m_port <= 65535) {
        m_listener = ListenSocket::open(m_loop, *this, m_listenAddress, static_cast<std::uint16_t>(m_port));
    }
}

void ServerComponent::Impl::closeListener()
{
    if (m_listener != nullptr) {
        m_listener->close();
        m_listener = nullptr;
    }
}

Connection* ServerComponent::Impl::find(const GbkText& client) const
{
    const auto peer = parseClientText(client);
    return peer ? find(*peer) : nullptr;
}

Connection* ServerComponent::Impl::find(PeerKey peer) const
{
    const auto found = m_connections.find(peer);
    return found != m_connections.end() ? found->second : nullptr;
}

const GbkText& ServerComponent::Impl::currentClient() const
{
    if (!m_currentClientWritten) {
        formatClientText(m_currentPeer, m_currentClient);
        m_currentClientWritten = true;
    }
    return m_currentClient;
}

void ServerComponent::Impl::closeAndReport(Connection& connection)
{
    // Out of the table before the event: during clientLeft the text names no
    // open connection, so a disconnectClient from the handler cannot raise a
    // second clientLeft.
    const PeerKey peer = connection.peer();
    m_connections.erase(peer);
    connection.close();
    raise(&ServerHandlers::clientLeft, peer, {});
}

void ServerComponent::Impl::closeAll()
{
    // A clientLeft handler may close other connections of this server
    // itself, so the table is read afresh each time.
    while (!m_connections.empty()) {
        closeAndReport(*m_connections.begin()->second);
    }
}

void ServerComponent::Impl::raise(
    Handler ServerHandlers::*event, PeerKey peer, std::span<const std::uint8_t> data, std::size_t forwarded)
{
    // Hold the handlers: a handler may not destroy its own component, but the
    // shared table must outlive the call whatever it does to other copies.
    const std::shared_ptr<const ServerHandlers> handlers = m_handlers;
    const Handler& handler = (*handlers).*event;
    if (!handler) {
        return;
    }
    // Only disconnectClient nests an event inside another; the outer
    // handler's client and data must be intact when it returns.
    const bool nested = m_eventDepth > 0;
    const PeerKey savedPeer = m_currentPeer;
    const std::span<const std::uint8_t> savedData = m_currentData;
    const std::size_t savedForwarded = m_currentForwarded;
    const bool savedClientWritten = m_currentClientWritten;
    m_currentPeer = peer;
    m_currentClientWritten = false;
    m_currentData = data;
    m_currentForwarded = forwarded;
    ++m_eventDepth;
    handler(m_self);
    --m_eventDepth;
    if (nested) {
        m_currentPeer = savedPeer;
        m_currentClientWritten = false;
        // A reference to it that the outer handler holds reads its own text.
        if (savedClientWritten) {
            currentClient();
        }
        m_currentData = savedData;
        m_currentForwarded = savedForwarded;
    } else {
        m_currentData = {};
        m_currentForwarded = 0;
    }
}

void ServerComponent::Impl::connectionAccepted(int fd, PeerKey peer)
{
    // A peer address and port is unique for one listening port unless the
    // same peer reached us on two local addresses at once; its text would
    // name two connections, so the second is refused.
    if (m_connections.contains(peer)) {
        ::close(fd);
        return;
    }
    Connection* connection = Connection::open(m_loop, fd, peer, *this, m_idleTimeout);
    if (connection == nullptr) {
        return;
    }
    m_connections.emplace(peer, connection);
    raise(&ServerHandlers::clientEntered, peer, {});
}

void ServerComponent::Impl::connectionData(Connection& connection, std::span<const std::uint8_t> bytes)
{
    raise(&ServerHandlers::dataArrived, connection.peer(), bytes);
}

void ServerComponent::Impl::connectionForwarded(Connection& connection, std::size_t bytes)
{
    raise(&ServerHandlers::dataForwarded, connection.peer(), {}, bytes);
}

void ServerComponent::Impl::connectionInputEnded(Connection& connection)
{
    if (!m_halfClose) {
        // The peer's end is its leaving; what is still queued for it is
        // delivered all the same.
        closeAndReport(connection);
        return;
    }
    connection.watchIdle();
    raise(&ServerHandlers::inputEnded, connection.peer(), {});
}

void ServerComponent::Impl::connectionBroken(Connection& connection)
{
    closeAndReport(connection);
}

void ServerComponent::Impl::connectionDrained(Connection& connection)
{
    raise(&ServerHandlers::sendQueueDrained, connection.peer(), {});
}

ServerComponent& ServerComponent::Impl::makeCopy()
{
    Impl& root = m_template != nullptr ? *m_template : *this;
    auto copy = std::make_unique<ServerComponent>(m_eventLoop, ServerHandlers {});
    Impl& inside = *copy->m_impl;
    inside.m_handlers = root.m_handlers;
    inside.m_template = &root;
    inside.m_halfClose = m_halfClose;
    inside.m_idleTimeout = m_idleTimeout;
    root.m_copies.push_back(std::move(copy));
    return *root.m_copies.back();
}

ServerComponent::ServerComponent(EventLoop& loop, ServerHandlers handlers)
    : m_impl(std::make_unique<Impl>(loop, *this, std::move(handlers)))
{
}

ServerComponent::~ServerComponent() = default;

const GbkText& ServerComponent::tag() const
{
    return m_impl->tag();
}

void ServerComponent::setTag(GbkText tag)
{
    m_impl->setTag(std::move(tag));
}

std::int32_t ServerComponent::port() const
{
    return m_impl->port();
}

void ServerComponent::setPort(std::int32_t port)
{
    m_impl->setPort(port);
}

bool ServerComponent::listening() const
{
    return m_impl->listening();
}

Ipv4Address ServerComponent::listenAddress() const
{
    return m_impl->listenAddress();
}

void ServerComponent::setListenAddress(Ipv4Address address)
{
    m_impl->setListenAddress(address);
}

void ServerComponent::setHalfClose(bool on)
{
    m_impl->setHalfClose(on);
}

void ServerComponent::setHalfCloseIdleTimeout(std::chrono::milliseconds timeout)
{
    m_impl->setIdleTimeout(timeout);
}

const GbkText& ServerComponent::currentClient() const
{
    return m_impl->currentClient();
}

PeerKey ServerComponent::currentPeer() const
{
    return m_impl->currentPeer();
}

std::span<const std::uint8_t> ServerComponent::currentData() const
{
    return m_impl->currentData();
}

std::size_t ServerComponent::forwardedBytes() const
{
    return m_impl->forwardedBytes();
}

void ServerComponent::forwardClient(const GbkText& client, ClientComponent& outbound)
{
    Connection* connection = m_impl->find(client);
    Connection* target = outbound.m_impl->connection();
    if (connection == nullptr || target == nullptr) {
        return;
    }
    connection->pairWith(target);
}

void ServerComponent::sendTo(const GbkText& client, std::span<const std::uint8_t> bytes)
{
    if (Connection* connection = m_impl->find(client)) {
        connection->send(bytes);
    }
}

void ServerComponent::sendTo(PeerKey peer, std::span<const std::uint8_t> bytes)
{
    if (Connection* connection = m_impl->find(peer)) {
        connection->send(bytes);
    }
}

void ServerComponent::shutdownWrite(const GbkText& client)
{
    if (Connection* connection = m_impl->find(client)) {
        connection->shutdownWrite();
    }
}

void ServerComponent::disconnectClient(const GbkText& client)
{
    // Nested inside the caller, by design: the relay counts on the link being
    // freed before disconnectClient returns.
    if (Connection* connection = m_impl->find(client)) {
        m_impl->closeAndReport(*connection);
    }
}

void ServerComponent::disconnectAllClients()
{
    m_impl->closeAll();
}

std::size_t ServerComponent::queuedBytes(const GbkText& client) const
{
    const Connection* connection = m_impl->find(client);
    return connection != nullptr ? connection->queuedBytes() : 0;
}

void ServerComponent::setReading(const GbkText& client, bool reading)
{
    if (Connection* connection = m_impl->find(client)) {
        connection->setReading(reading);
    }
}

std::size_t ServerComponent::queuedBytes(PeerKey peer) const
{
    const Connection* connection = m_impl->find(peer);
    return connection != nullptr ? connection->queuedBytes() : 0;
}

void ServerComponent::setReading(PeerKey peer, bool reading)
{
    if (Connection* connection = m_impl->find(peer)) {
        connection->setReading(reading);
    }
}

std::size_t ServerComponent::connectionCount() const
{
    return m_impl->connectionCount();
}

ServerComponent& copyComponent(ServerComponent& templateServer)
{
    return templateServer.m_impl->makeCopy();
}
