#include "net/client_component_impl.h"

namespace {

// Why the connect whose connectFinished runs on this thread failed. Every
// component of a loop lives on the loop's thread and raises one event at a
// time, so one per thread serves them all, and no relayed connection carries
// a failure it no longer needs.
thread_local ConnectFailure finishingFailure;

} // namespace

ClientComponent::Impl::Impl(EventLoop::Impl& loop, ClientComponent& self, ClientHandlers handlers)
    : ComponentCore(self, std::move(handlers))
    , m_loop(loop)
{
}

// The copy shares the loop, handlers and settings, but starts with an empty tag and no connection.
ClientComponent::Impl::Impl(ClientComponent& self, const Impl& original)
    : ComponentCore(self, original)
    , m_loop(original.m_loop)
{
}

ClientComponent::Impl::~Impl()
{
    // Copies raise events through handlers this template owns, so they must go first; in a copy
    // this does nothing.
    dropCopies();
    close();
}

void ClientComponent::Impl::close()
{
    if (m_connector != nullptr) {
        m_connector->cancel();
        m_connector = nullptr;
    }
    if (m_race != nullptr) {
        m_race->cancel();
        m_race = nullptr;
    }
    if (m_connection != nullptr) {
        m_connection->close();
        m_connection = nullptr;
    }
}

void ClientComponent::Impl::connect(
    const GbkText& address, std::int32_t port, const std::optional<IpAddress>& preferred)
{
    // The previous connection goes quietly, still delivering what it queued.
    close();
    m_brokenRaised = false;
    m_reading = true;
    if (port < 1 || port > 65535) {
        m_connector = Connector::failing(m_loop, *this, ConnectProblem::badPort);
        return;
    }
    const std::int64_t deadline = monotonicNanos() + nanosOf(settings().connectTimeout);
    const auto target = static_cast<std::uint16_t>(port);
    // A numeric address needs neither a lookup nor a race: the common case
    // costs what a plain connect does.
    if (const std::optional<IpAddress> numeric = parseIpAddress(address)) {
        m_connector = Connector::start(m_loop, *this, PeerKey { *numeric, target }, deadline);
        return;
    }
    m_race = ConnectRace::start(m_loop, *this, address, addressesWithoutLookup(address), target, deadline, preferred);
}

void ClientComponent::Impl::setReading(bool reading)
{
    // Kept for a connection still being made, too.
    m_reading = reading;
    if (m_connection != nullptr) {
        m_connection->setReading(reading);
    }
}

void ClientComponent::Impl::setPair(RelayedPair* pair)
{
    m_pair = pair;
    if (m_connection != nullptr) {
        m_connection->setPair(pair);
    }
}

void ClientComponent::Impl::connectDone(int fd, PeerKey peer, const ConnectFailure& failure)
{
    m_connector = nullptr;
    m_race = nullptr;
    ConnectFailure why = failure;
    if (fd >= 0) {
        m_connection = Connection::open(m_loop, fd, peer, *this, settings().idleTimeout, Connection::Watched::already);
        if (m_connection == nullptr) {
            // Made, but the loop could not watch it: no room left.
            why = ConnectFailure { ConnectProblem::tooManyOpen, 0, peer };
        } else {
            m_connection->setPair(m_pair);
            if (!m_reading) {
                m_connection->setReading(false);
            }
        }
    }
    finishingFailure = why;
    raise(&ClientHandlers::connectFinished, PeerKey {}, m_pair);
    finishingFailure = ConnectFailure {};
}

void ClientComponent::Impl::connectionLeft(Connection&)
{
    if (!m_brokenRaised) {
        m_brokenRaised = true;
        raise(&ClientHandlers::connectionBroken, PeerKey {}, m_pair);
    }
}

ClientComponent::ClientComponent(EventLoop& loop, ClientHandlers handlers)
    : m_impl(std::make_unique<Impl>(loopInside(loop), *this, std::move(handlers)))
{
}

ClientComponent::ClientComponent(const Impl& original)
    : m_impl(std::make_unique<Impl>(*this, original))
{
}

ClientComponent::~ClientComponent() = default;

ClientComponent& ClientComponent::makeCopy()
{
    // The copy goes into the family shared with the template, so even a copy made from a copy is
    // owned by the template.
    return m_impl->keep(std::unique_ptr<ClientComponent>(new ClientComponent(*m_impl)));
}

const GbkText& ClientComponent::tag() const
{
    return m_impl->tag();
}

void ClientComponent::setTag(GbkText tag)
{
    m_impl->setTag(std::move(tag));
}

void ClientComponent::connect(const GbkText& address, std::int32_t port, const std::optional<IpAddress>& preferred)
{
    m_impl->connect(address, port, preferred);
}

PeerKey ClientComponent::connectedPeer() const
{
    const Connection* connection = m_impl->connection();
    return connection != nullptr ? connection->peer() : PeerKey {};
}

void ClientComponent::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_impl->settings().connectTimeout = timeout;
}

// Looked up when the peer's stream ends, so a change also affects a connection already open.
void ClientComponent::setHalfClose(bool on)
{
    m_impl->settings().halfClose = on;
}

void ClientComponent::setHalfCloseIdleTimeout(std::chrono::milliseconds timeout)
{
    m_impl->settings().idleTimeout = timeout;
}

bool ClientComponent::connecting() const
{
    return m_impl->connecting();
}

bool ClientComponent::connected() const
{
    return m_impl->connection() != nullptr;
}

const ConnectFailure& ClientComponent::connectFailure() const
{
    return finishingFailure;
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
    return m_impl->current().data;
}

std::size_t ClientComponent::forwardedBytes() const
{
    return m_impl->current().forwarded;
}

std::size_t ClientComponent::queuedBytes() const
{
    const Connection* connection = m_impl->connection();
    // After disconnect() this is 0, even while the closed connection is still delivering its
    // queue.
    return connection != nullptr ? connection->queuedBytes() : 0;
}

void ClientComponent::setReading(bool reading)
{
    m_impl->setReading(reading);
}

Connection* ClientComponent::connection() const
{
    return m_impl->connection();
}

RelayedPair* ClientComponent::pair() const
{
    return m_impl->pair();
}

void ClientComponent::setPair(RelayedPair* pair)
{
    m_impl->setPair(pair);
}

ClientComponent& copyComponent(ClientComponent& templateClient)
{
    return templateClient.makeCopy();
}
