#include "net/server_component_impl.h"

#include <unistd.h>

ServerComponent::Impl::Impl(EventLoop& loop, ServerComponent& self, ServerHandlers handlers)
    : m_eventLoop(loop)
    , m_loop(loop.impl())
    , m_self(self)
    , m_handlers(std::make_shared<const ServerHandlers>(std::move(handlers)))
{
}

ServerComponent::Impl::~Impl()
{
    // Copies first: they may still hold connections that go to the loop.
    m_copies.clear();
    closeListener();
    // No event any more: the component is going away. Queued bytes are still
    // delivered by the loop.
    for (auto& [peer, connection] : m_connections) {
        connection->close();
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
    if (!peer) {
        return nullptr;
    }
    const auto found = m_connections.find(*peer);
    return found != m_connections.end() ? found->second : nullptr;
}

void ServerComponent::Impl::raise(Handler ServerHandlers::*event, PeerKey peer, std::span<const std::uint8_t> data)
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
    GbkText savedClient;
    std::span<const std::uint8_t> savedData;
    if (nested) {
        savedClient = m_currentClient;
        savedData = m_currentData;
    }
    formatClientText(peer, m_currentClient);
    m_currentData = data;
    ++m_eventDepth;
    handler(m_self);
    --m_eventDepth;
    if (nested) {
        m_currentClient = std::move(savedClient);
        m_currentData = savedData;
    } else {
        m_currentData = {};
    }
}

void ServerComponent::Impl::raiseClientLeft(PeerKey peer)
{
    raise(&ServerHandlers::clientLeft, peer, {});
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
    Connection* connection = Connection::open(m_loop, fd, peer, *this);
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

void ServerComponent::Impl::connectionPeerClosed(Connection& connection)
{
    // Out of the table before the event: during clientLeft the text names no
    // open connection, so a disconnectClient from the handler cannot raise a
    // second clientLeft. The bytes still queued for the peer are delivered.
    const PeerKey peer = connection.peer();
    m_connections.erase(peer);
    connection.close();
    raiseClientLeft(peer);
}

void ServerComponent::Impl::connectionDrained(Connection& connection)
{
    raise(&ServerHandlers::sendQueueDrained, connection.peer(), {});
}

ServerComponent::ServerComponent(EventLoop& loop, ServerHandlers handlers)
    : m_impl(std::make_unique<Impl>(loop, *this, std::move(handlers)))
{
}

ServerComponent::~ServerComponent() = default;

const GbkText& ServerComponent::tag() const
{
    return m_impl->m_tag;
}

void ServerComponent::setTag(GbkText tag)
{
    m_impl->m_tag = std::move(tag);
}

std::int32_t ServerComponent::port() const
{
    return m_impl->m_port;
}

void ServerComponent::setPort(std::int32_t port)
{
    if (port == m_impl->m_port) {
        return;
    }
    m_impl->m_port = port;
    m_impl->closeListener();
    if (port >= 1 && port <= 65535) {
        m_impl->m_listener = Listener::open(m_impl->m_loop, *m_impl, static_cast<std::uint16_t>(port));
    }
}

bool ServerComponent::listening() const
{
    return m_impl->m_listener != nullptr;
}

const GbkText& ServerComponent::currentClient() const
{
    return m_impl->m_currentClient;
}

std::span<const std::uint8_t> ServerComponent::currentData() const
{
    return m_impl->m_currentData;
}

void ServerComponent::sendTo(const GbkText& client, std::span<const std::uint8_t> bytes)
{
    if (Connection* connection = m_impl->find(client)) {
        connection->send(bytes);
    }
}

void ServerComponent::disconnectClient(const GbkText& client)
{
    Connection* connection = m_impl->find(client);
    if (connection == nullptr) {
        return;
    }
    const PeerKey peer = connection->peer();
    m_impl->m_connections.erase(peer);
    connection->close();
    // Nested inside the caller, by design: the relay counts on the link being
    // freed before disconnectClient returns.
    m_impl->raiseClientLeft(peer);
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

std::size_t ServerComponent::connectionCount() const
{
    return m_impl->m_connections.size();
}

ServerComponent& copyComponent(ServerComponent& templateServer)
{
    ServerComponent& root
        = templateServer.impl().m_template != nullptr ? *templateServer.impl().m_template : templateServer;
    auto copy = std::make_unique<ServerComponent>(root.impl().m_eventLoop, ServerHandlers {});
    copy->impl().m_handlers = root.impl().m_handlers;
    copy->impl().m_template = &root;
    root.impl().m_copies.push_back(std::move(copy));
    return *root.impl().m_copies.back();
}
