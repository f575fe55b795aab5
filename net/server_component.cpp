#include "net/server_component_impl.h"

#include "net/client_component.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Brings the server back to its waiting connections from the loop, after the
// batch in which the earlier connection of their peer left: never nested in
// the clientLeft handler that freed the peer's text.
class ServerComponent::Impl::Admission final : public Pollable {
public:
    explicit Admission(Impl& server)
        : m_server(&server)
    {
    }
    void forget() { m_server = nullptr; }
    void onEvents(std::uint32_t) override { }
    void onDeadline() override
    {
        if (m_server != nullptr) {
            m_server->admitWaiting();
        }
    }

private:
    Impl* m_server;
};

ServerComponent::Impl::Impl(EventLoop::Impl& loop, ServerComponent& self, ServerHandlers handlers)
    : ComponentCore(self, std::move(handlers))
    , m_loop(loop)
{
}

ServerComponent::Impl::Impl(ServerComponent& self, const Impl& original)
    : ComponentCore(self, original)
    , m_loop(original.m_loop)
    , m_spread(original.m_spread)
{
}

ServerComponent::Impl::~Impl()
{
    // Copies first: they may still hold connections that go to the loop.
    dropCopies();
    closeListener();
    closeWaiting();
    if (m_admission != nullptr) {
        m_admission->forget();
        m_loop.retire(*m_admission);
    }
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

void ServerComponent::Impl::setListenAddresses(std::vector<IpAddress> addresses)
{
    if (addresses == m_listenAddresses) {
        return;
    }
    m_listenAddresses = std::move(addresses);
    if (m_port != 0) {
        relisten();
    }
}

namespace {

// Of several listen addresses ("localhost"), an IPv6 one that this machine
// cannot have (it has no IPv6) is left out rather than failing the others.
bool missingFamily(const IpAddress& address, int error, std::size_t addresses)
{
    return addresses > 1 && !address.isIpv4() && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL);
}

} // namespace

void ServerComponent::Impl::relisten()
{
    closeListener();
    m_listenError = 0;
    if (m_port < 1 || m_port > 65535) {
        return;
    }
    const auto port = static_cast<std::uint16_t>(m_port);
    const bool spread = m_spread != nullptr && *m_spread;
    int lastError = 0;
    for (const IpAddress& address : m_listenAddresses) {
        int error = 0;
        if (spread) {
            if (auto listener = ListenDescriptor::open(address, port, &error)) {
                m_spreadListeners.push_back(std::move(listener));
                continue;
            }
        } else if (ListenSocket* listener = ListenSocket::open(m_loop, *this, address, port, &error)) {
            m_listeners.push_back(listener);
            continue;
        }
        lastError = error;
        if (!missingFamily(address, error, m_listenAddresses.size())) {
            // One address that cannot be had fails them all.
            closeOwnListeners();
            m_spreadListeners.clear();
            break;
        }
    }
    if (!listening()) {
        m_listenError = lastError;
        return;
    }
    if (spread) {
        (*m_spread)(self(), m_spreadListeners);
    }
}

void ServerComponent::Impl::acceptFrom(const std::vector<std::shared_ptr<ListenDescriptor>>& listeners)
{
    closeOwnListeners();
    for (const auto& listener : listeners) {
        if (ListenSocket* watching = ListenSocket::watchShared(m_loop, *this, listener)) {
            m_listeners.push_back(watching);
        }
    }
}

void ServerComponent::Impl::takeTurnsFrom(const std::shared_ptr<ListenDescriptor>& listener, std::size_t slot)
{
    listener->setTaker(slot, ListenDescriptor::Taker { &m_loop, this });
}

void ServerComponent::Impl::closeOwnListeners()
{
    for (ListenSocket* listener : m_listeners) {
        listener->close();
    }
    m_listeners.clear();
}

void ServerComponent::Impl::closeListener()
{
    closeOwnListeners();
    if (!m_spreadListeners.empty()) {
        // Every loop lets go before the sockets close here, so that a listen
        // on the same port right after finds it free.
        (*m_spread)(self(), {});
        m_spreadListeners.clear();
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

const GbkText& ServerEvent::client() const
{
    if (!m_clientWritten) {
        formatClientText(peer, m_client);
        m_clientWritten = true;
    }
    return m_client;
}

void ServerComponent::Impl::closeAndReport(Connection& connection)
{
    // Out of the table before the event: during clientLeft the text names no
    // open connection, so a disconnectClient from the handler cannot raise a
    // second clientLeft.
    const PeerKey peer = connection.peer();
    RelayedPair* pair = connection.pair();
    m_connections.erase(peer);
    connection.close();
    if (awaited(peer)) {
        if (m_admission == nullptr) {
            m_admission = new Admission(*this);
        }
        m_loop.setDeadlineSoon(*m_admission);
    }
    raise(&ServerHandlers::clientLeft, peer, pair);
}

void ServerComponent::Impl::closeAll()
{
    // A clientLeft handler may close other connections of this server
    // itself, so the table is read afresh each time.
    while (!m_connections.empty()) {
        closeAndReport(*m_connections.begin()->second);
    }
    closeWaiting();
}

void ServerComponent::Impl::closeWaiting()
{
    // Never announced, so no clientLeft: they simply go with the rest.
    for (const auto& [peer, fd] : m_waiting) {
        ::close(fd);
    }
    m_waiting.clear();
}

void ServerComponent::Impl::connectionAccepted(int fd, PeerKey peer)
{
    // The kernel hands over a new connection from the address and port of
    // one still in the table only when that one is over on its side (the
    // peer reset it and reused the port, and its end is still among the
    // events to come), or when the same peer reached us on two local
    // addresses at once. Its text names the earlier one until it leaves, so
    // the new one waits for that, still queued in the kernel, and is relayed
    // like any other afterwards.
    if (m_connections.contains(peer) || awaited(peer)) {
        m_waiting.emplace_back(peer, fd);
        return;
    }
    admit(fd, peer);
}

bool ServerComponent::Impl::awaited(PeerKey peer) const
{
    return std::ranges::any_of(m_waiting, [peer](const auto& waiting) { return waiting.first == peer; });
}

void ServerComponent::Impl::admitWaiting()
{
    // One per peer whose text is free now, in the order they came; a handler
    // may close or accept anything meanwhile, so the list is read afresh.
    for (std::size_t i = 0; i < m_waiting.size();) {
        const auto [peer, fd] = m_waiting[i];
        if (m_connections.contains(peer)) {
            ++i;
            continue;
        }
        m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(i));
        admit(fd, peer);
    }
}

void ServerComponent::Impl::admit(int fd, PeerKey peer)
{
    Connection* connection = Connection::open(m_loop, fd, peer, *this, settings().idleTimeout);
    if (connection == nullptr) {
        return;
    }
    m_connections.emplace(peer, connection);
    raise(&ServerHandlers::clientEntered, peer);
}

void ServerComponent::Impl::connectionLeft(Connection& connection)
{
    closeAndReport(connection);
}

ServerComponent::ServerComponent(EventLoop& loop, ServerHandlers handlers)
    : m_impl(std::make_unique<Impl>(loopInside(loop), *this, std::move(handlers)))
{
}

ServerComponent::ServerComponent(const Impl& original)
    : m_impl(std::make_unique<Impl>(*this, original))
{
}

ServerComponent::~ServerComponent() = default;

ServerComponent& ServerComponent::makeCopy()
{
    return m_impl->keep(std::unique_ptr<ServerComponent>(new ServerComponent(*m_impl)));
}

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

int ServerComponent::listenError() const
{
    return m_impl->listenError();
}

const std::vector<IpAddress>& ServerComponent::listenAddresses() const
{
    return m_impl->listenAddresses();
}

void ServerComponent::setListenAddresses(std::vector<IpAddress> addresses)
{
    m_impl->setListenAddresses(std::move(addresses));
}

void ServerComponent::setListenerSpread(ListenerSpread spread)
{
    m_impl->setSpread(std::move(spread));
}

void ServerComponent::takeTurnsFrom(const std::shared_ptr<ListenDescriptor>& listener, std::size_t slot)
{
    m_impl->takeTurnsFrom(listener, slot);
}

void ServerComponent::acceptFrom(const std::vector<std::shared_ptr<ListenDescriptor>>& listeners)
{
    m_impl->acceptFrom(listeners);
}

void ServerComponent::setHalfClose(bool on)
{
    m_impl->settings().halfClose = on;
}

void ServerComponent::setHalfCloseIdleTimeout(std::chrono::milliseconds timeout)
{
    m_impl->settings().idleTimeout = timeout;
}

const GbkText& ServerComponent::currentClient() const
{
    return m_impl->current().client();
}

PeerKey ServerComponent::currentPeer() const
{
    return m_impl->current().peer;
}

std::span<const std::uint8_t> ServerComponent::currentData() const
{
    return m_impl->current().data;
}

std::size_t ServerComponent::forwardedBytes() const
{
    return m_impl->current().forwarded;
}

RelayedPair* ServerComponent::currentPair() const
{
    return m_impl->current().pair;
}

Connection* ServerComponent::connection(PeerKey peer) const
{
    return m_impl->find(peer);
}

void ServerComponent::sendTo(const GbkText& client, std::span<const std::uint8_t> bytes)
{
    if (Connection* connection = m_impl->find(client)) {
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

void ServerComponent::disconnectClient(PeerKey peer)
{
    if (Connection* connection = m_impl->find(peer)) {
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

std::size_t ServerComponent::connectionCount() const
{
    return m_impl->connectionCount();
}

ServerComponent& copyComponent(ServerComponent& templateServer)
{
    return templateServer.makeCopy();
}
