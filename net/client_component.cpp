#include "net/client_component_impl.h"

ClientComponent::Impl::Impl(EventLoop& loop, ClientComponent& self, ClientHandlers handlers)
    : m_eventLoop(loop)
    , m_loop(loopInside(loop))
    , m_self(self)
    , m_handlers(std::make_shared<const ClientHandlers>(std::move(handlers)))
{
}

ClientComponent::Impl::~Impl()
{
    m_copies.clear();
    close();
}

void ClientComponent::Impl::close()
{
    if (m_connector != nullptr) {
        m_connector->cancel();
        m_connector = nullptr;
    }
    if (m_connection != nullptr) {
        m_connection->close();
        m_connection = nullptr;
    }
}

void ClientComponent::Impl::connect(const GbkText& address, std::int32_t port)
{
    // The previous connection goes quietly, still delivering what it queued.
    close();
    m_brokenRaised = false;
    m_reading = true;
    m_connector = Connector::start(m_loop, *this, address, port, m_connectTimeout);
}

void ClientComponent::Impl::setReading(bool reading)
{
    // Kept for a connection still being made, too.
    m_reading = reading;
    if (m_connection != nullptr) {
        m_connection->setReading(reading);
    }
}

void ClientComponent::Impl::connectDone(int fd, PeerKey peer)
{
    m_connector = nullptr;
    if (fd >= 0) {
        m_connection = Connection::open(m_loop, fd, peer, *this, m_idleTimeout, Connection::Watched::already);
        if (m_connection != nullptr && !m_reading) {
            m_connection->setReading(false);
        }
    }
    raise(&ClientHandlers::connectFinished, {});
}

void ClientComponent::Impl::raise(
    Handler ClientHandlers::*event, std::span<const std::uint8_t> data, std::size_t forwarded)
{
    const std::shared_ptr<const ClientHandlers> handlers = m_handlers;
    const Handler& handler = (*handlers).*event;
    if (!handler) {
        return;
    }
    // A client raises nothing nested, but keep the outer data if that changes.
    const std::span<const std::uint8_t> saved = m_currentData;
    const std::size_t savedForwarded = m_currentForwarded;
    m_currentData = data;
    m_currentForwarded = forwarded;
    handler(m_self);
    m_currentData = saved;
    m_currentForwarded = savedForwarded;
}

void ClientComponent::Impl::raiseBroken()
{
    // The connection stays ours (and open) until disconnect() or connect().
    if (!m_brokenRaised) {
        m_brokenRaised = true;
        raise(&ClientHandlers::connectionBroken, {});
    }
}

void ClientComponent::Impl::connectionData(Connection&, std::span<const std::uint8_t> bytes)
{
    raise(&ClientHandlers::dataArrived, bytes);
}

void ClientComponent::Impl::connectionForwarded(Connection&, std::size_t bytes)
{
    raise(&ClientHandlers::dataForwarded, {}, bytes);
}

void ClientComponent::Impl::connectionInputEnded(Connection& connection)
{
    if (!m_halfClose) {
        raiseBroken();
        return;
    }
    connection.watchIdle();
    raise(&ClientHandlers::inputEnded, {});
}

void ClientComponent::Impl::connectionBroken(Connection&)
{
    raiseBroken();
}

void ClientComponent::Impl::connectionDrained(Connection&)
{
    raise(&ClientHandlers::sendQueueDrained, {});
}

ClientComponent& ClientComponent::Impl::makeCopy()
{
    Impl& root = m_template != nullptr ? *m_template : *this;
    auto copy = std::make_unique<ClientComponent>(m_eventLoop, ClientHandlers {});
    Impl& inside = *copy->m_impl;
    inside.m_handlers = root.m_handlers;
    inside.m_template = &root;
    inside.m_connectTimeout = m_connectTimeout;
    inside.m_halfClose = m_halfClose;
    inside.m_idleTimeout = m_idleTimeout;
    root.m_copies.push_back(std::move(copy));
    return *root.m_copies.back();
}

ClientComponent::ClientComponent(EventLoop& loop, ClientHandlers handlers)
    : m_impl(std::make_unique<Impl>(loop, *this, std::move(handlers)))
{
}

ClientComponent::~ClientComponent() = default;

const GbkText& ClientComponent::tag() const
{
    return m_impl->tag();
}

void ClientComponent::setTag(GbkText tag)
{
    m_impl->setTag(std::move(tag));
}

void ClientComponent::connect(const GbkText& address, std::int32_t port)
{
    m_impl->connect(address, port);
}

void ClientComponent::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_impl->setConnectTimeout(timeout);
}

void ClientComponent::setHalfClose(bool on)
{
    m_impl->setHalfClose(on);
}

void ClientComponent::setHalfCloseIdleTimeout(std::chrono::milliseconds timeout)
{
    m_impl->setIdleTimeout(timeout);
}

bool ClientComponent::connecting() const
{
    return m_impl->connecting();
}

bool ClientComponent::connected() const
{
    return m_impl->connection() != nullptr;
}

void ClientComponent::send(std::span<const std::uint8_t> bytes)
{
    if (Connection* connection = m_impl->connection()) {
        connection->send(bytes);
    }
}

void ClientComponent::shutdownWrite()
{
    if (Connection* connection = m_impl->connection()) {
        connection->shutdownWrite();
    }
}

void ClientComponent::disconnect()
{
    m_impl->close();
}

std::span<const std::uint8_t> ClientComponent::currentData() const
{
    return m_impl->currentData();
}

std::size_t ClientComponent::forwardedBytes() const
{
    return m_impl->forwardedBytes();
}

std::size_t ClientComponent::queuedBytes() const
{
    const Connection* connection = m_impl->connection();
    return connection != nullptr ? connection->queuedBytes() : 0;
}

void ClientComponent::setReading(bool reading)
{
    m_impl->setReading(reading);
}

ClientComponent& copyComponent(ClientComponent& templateClient)
{
    return templateClient.m_impl->makeCopy();
}
