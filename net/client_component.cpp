#include "net/client_component_impl.h"

#include "net/probe_connect.h"
#include "net/socket_resolver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>


ClientComponent::Impl::Impl(EventLoop& loop, ClientComponent& self, ClientHandlers handlers)
    : m_eventLoop(loop)
    , m_loop(loop.impl())
    , m_self(self)
    , m_handlers(std::make_shared<const ClientHandlers>(std::move(handlers)))
{
}

ClientComponent::Impl::~Impl()
{
    m_copies.clear();
    closeConnection();
}

void ClientComponent::Impl::closeConnection()
{
    if (m_connection != nullptr) {
        m_connection->close();
        m_connection = nullptr;
    }
}

void ClientComponent::Impl::raise(Handler ClientHandlers::*event, std::span<const std::uint8_t> data)
{
    const std::shared_ptr<const ClientHandlers> handlers = m_handlers;
    const Handler& handler = (*handlers).*event;
    if (!handler) {
        return;
    }
    // A client raises nothing nested, but keep the outer data if that changes.
    const std::span<const std::uint8_t> saved = m_currentData;
    m_currentData = data;
    handler(m_self);
    m_currentData = saved;
}

void ClientComponent::Impl::connectionData(Connection&, std::span<const std::uint8_t> bytes)
{
    raise(&ClientHandlers::dataArrived, bytes);
}

void ClientComponent::Impl::connectionPeerClosed(Connection&)
{
    // The connection stays ours (and open) until disconnect() or connect().
    raise(&ClientHandlers::connectionBroken, {});
}

void ClientComponent::Impl::connectionDrained(Connection&)
{
    raise(&ClientHandlers::sendQueueDrained, {});
}

ClientComponent::ClientComponent(EventLoop& loop, ClientHandlers handlers)
    : m_impl(std::make_unique<Impl>(loop, *this, std::move(handlers)))
{
}

ClientComponent::~ClientComponent() = default;

const GbkText& ClientComponent::tag() const
{
    return m_impl->m_tag;
}

void ClientComponent::setTag(GbkText tag)
{
    m_impl->m_tag = std::move(tag);
}

bool ClientComponent::connect(const GbkText& address, std::int32_t port)
{
    // The previous connection goes quietly, still delivering what it queued.
    m_impl->closeConnection();
    if (port < 1 || port > 65535) {
        return false;
    }
    // One budget for the name lookup and the handshake together.
    const std::int64_t deadline = EventLoop::Impl::now()
        + std::chrono::duration_cast<std::chrono::nanoseconds>(m_impl->m_connectTimeout).count();
    const auto host = resolveIpv4(address, deadline);
    if (!host) {
        return false;
    }
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr = *host;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = connectBefore(target, deadline);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_impl->m_connection = Connection::open(m_impl->m_loop, fd, peerKeyOf(target), *m_impl);
    return m_impl->m_connection != nullptr;
}

void ClientComponent::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_impl->m_connectTimeout = timeout;
}

bool ClientComponent::connected() const
{
    return m_impl->m_connection != nullptr;
}

void ClientComponent::send(std::span<const std::uint8_t> bytes)
{
    if (m_impl->m_connection != nullptr) {
        m_impl->m_connection->send(bytes);
    }
}

void ClientComponent::disconnect()
{
    m_impl->closeConnection();
}

std::span<const std::uint8_t> ClientComponent::currentData() const
{
    return m_impl->m_currentData;
}

std::size_t ClientComponent::queuedBytes() const
{
    return m_impl->m_connection != nullptr ? m_impl->m_connection->queuedBytes() : 0;
}

void ClientComponent::setReading(bool reading)
{
    if (m_impl->m_connection != nullptr) {
        m_impl->m_connection->setReading(reading);
    }
}

ClientComponent& copyComponent(ClientComponent& templateClient)
{
    ClientComponent& root
        = templateClient.impl().m_template != nullptr ? *templateClient.impl().m_template : templateClient;
    auto copy = std::make_unique<ClientComponent>(root.impl().m_eventLoop, ClientHandlers {});
    copy->impl().m_handlers = root.impl().m_handlers;
    copy->impl().m_template = &root;
    copy->impl().m_connectTimeout = root.impl().m_connectTimeout;
    root.impl().m_copies.push_back(std::move(copy));
    return *root.impl().m_copies.back();
}
