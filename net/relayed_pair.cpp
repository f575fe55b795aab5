#include "net/relayed_pair.h"

#include "net/socket_connection.h"
#include "net/socket_tuning.h"

using End = RelayedPairObserver::End;
using Side = RelayedPairObserver::Side;

namespace {

// Bytes the source's end came right behind go out with the FIN they are
// passed on with (rule 4), in one segment.
Connection::Send sendingBefore(const Connection& source)
{
    return source.endFollowsData() ? Connection::Send::beforeEnd : Connection::Send::now;
}

} // namespace

RelayedPair::RelayedPair(ClientComponent& outbound, RelayedPairObserver& observer, Forwarding forwarding)
    : m_outbound(outbound)
    , m_observer(observer)
    , m_forwarding(forwarding)
{
    m_outbound.setPair(this);
}

void RelayedPair::start(ServerComponent& server, PeerKey client, const GbkText& address, std::int32_t port,
    const std::optional<IpAddress>& preferred)
{
    Connection* connection = server.connection(client);
    if (connection == nullptr || inUse()) {
        return;
    }
    m_server = &server;
    m_client = client;
    m_clientConnection = connection;
    m_targetConnection = nullptr;
    m_ending = End::clientGone;
    m_connecting = true;
    m_clientPaused = false;
    m_targetPaused = false;
    m_clientEnded = false;
    m_targetEnded = false;
    connection->setPair(this);
    connection->setReading(false);
    m_outbound.connect(address, port, preferred);
}

PeerKey RelayedPair::targetPeer() const
{
    return m_targetConnection != nullptr ? m_targetConnection->peer() : PeerKey {};
}

std::size_t RelayedPair::queuedForClient() const
{
    return m_clientConnection != nullptr ? m_clientConnection->queuedBytes() : 0;
}

std::size_t RelayedPair::queuedForTarget() const
{
    return m_targetConnection != nullptr ? m_targetConnection->queuedBytes() : 0;
}

void RelayedPair::connectFinished(bool connected)
{
    if (!inUse() || !m_connecting) {
        return;
    }
    m_connecting = false;
    m_targetConnection = connected ? m_outbound.connection() : nullptr;
    if (m_targetConnection == nullptr) {
        finish(End::connectFailed);
        return;
    }
    if (m_forwarding == Forwarding::splice) {
        m_clientConnection->pairWith(m_targetConnection);
    }
    m_observer.pairConnected(*this);
    resumeClient();
}

void RelayedPair::fromClient(std::span<const std::uint8_t> copied, std::size_t count)
{
    if (m_targetConnection == nullptr) {
        return; // nothing is read before the target answers
    }
    if (!copied.empty()) {
        m_targetConnection->send(copied, sendingBefore(*m_clientConnection));
    }
    m_observer.pairBytes(*this, Side::client, count);
    if (m_targetConnection->queuedBytes() >= kSendQueueHighWater) {
        m_clientPaused = true;
        m_clientConnection->setReading(false);
    }
}

void RelayedPair::fromTarget(std::span<const std::uint8_t> copied, std::size_t count)
{
    if (m_targetConnection == nullptr) {
        return;
    }
    if (!copied.empty()) {
        m_clientConnection->send(copied, sendingBefore(*m_targetConnection));
    }
    m_observer.pairBytes(*this, Side::target, count);
    if (m_clientConnection->queuedBytes() >= kSendQueueHighWater) {
        m_targetPaused = true;
        m_targetConnection->setReading(false);
    }
}

void RelayedPair::clientDrained()
{
    if (m_targetPaused && m_targetConnection != nullptr) {
        m_targetPaused = false;
        m_targetConnection->setReading(true);
    }
}

void RelayedPair::targetDrained()
{
    if (m_clientPaused) {
        m_clientPaused = false;
        resumeClient();
    }
}

void RelayedPair::resumeClient()
{
    if (!m_connecting && !m_clientPaused && m_clientConnection != nullptr) {
        m_clientConnection->setReading(true);
    }
}

void RelayedPair::clientInputEnded()
{
    if (!inUse()) {
        return;
    }
    m_clientEnded = true;
    if (m_targetEnded) {
        finish(End::bothEnded);
        return;
    }
    // The target gets what is queued, then the end of its input; its reply
    // keeps flowing back.
    if (m_targetConnection != nullptr) {
        m_targetConnection->shutdownWrite();
    }
}

void RelayedPair::targetInputEnded()
{
    if (m_targetConnection == nullptr) {
        return;
    }
    m_targetEnded = true;
    if (m_clientEnded) {
        finish(End::bothEnded);
        return;
    }
    m_clientConnection->shutdownWrite();
}

void RelayedPair::close()
{
    if (inUse()) {
        finish(End::closed);
    }
}

void RelayedPair::finish(End why)
{
    m_ending = why;
    // Delivers what is still queued for the client, then raises clientLeft,
    // nested: clientLeft below closes the outbound and tells the observer.
    m_server->disconnectClient(m_client);
    // Should the server no longer have held the client, the pair must not
    // stay taken all the same.
    if (inUse()) {
        clientLeft();
    }
}

void RelayedPair::clientLeft()
{
    if (!inUse()) {
        return;
    }
    const End why = m_ending;
    m_server = nullptr;
    m_client = PeerKey {};
    m_clientConnection = nullptr; // closed by its server, which forgets it
    m_targetConnection = nullptr;
    // Delivers what is queued for the target; a connect under way is
    // cancelled and raises nothing.
    m_outbound.disconnect();
    // connecting() still tells the observer whether the target ever
    // answered.
    m_observer.pairEnded(*this, why);
    if (!inUse()) {
        m_connecting = false;
    }
}

namespace {

RelayedPair* pairOf(const ServerComponent& source)
{
    return source.currentPair();
}

RelayedPair* pairOf(const ClientComponent& source)
{
    return source.pair();
}

// A handler that hands its event to the pair of the connection that raised
// it; a connection of no pair (a refused client) is none of the pair's.
template <class Source, class Call> std::function<void(Source&)> toPair(Call call)
{
    return [call](Source& source) {
        if (RelayedPair* pair = pairOf(source)) {
            call(*pair, source);
        }
    };
}

} // namespace

ServerHandlers RelayedPair::serverHandlers(std::function<void(ServerComponent&)> clientEntered)
{
    using Server = ServerComponent;
    return {
        .clientEntered = std::move(clientEntered),
        .dataArrived = toPair<Server>(
            [](RelayedPair& pair, Server& s) { pair.fromClient(s.currentData(), s.currentData().size()); }),
        .clientLeft = toPair<Server>([](RelayedPair& pair, Server&) { pair.clientLeft(); }),
        .sendQueueDrained = toPair<Server>([](RelayedPair& pair, Server&) { pair.clientDrained(); }),
        .inputEnded = toPair<Server>([](RelayedPair& pair, Server&) { pair.clientInputEnded(); }),
        .dataForwarded = toPair<Server>([](RelayedPair& pair, Server& s) { pair.fromClient({}, s.forwardedBytes()); }),
    };
}

ClientHandlers RelayedPair::clientHandlers()
{
    using Client = ClientComponent;
    return {
        .dataArrived = toPair<Client>(
            [](RelayedPair& pair, Client& c) { pair.fromTarget(c.currentData(), c.currentData().size()); }),
        .connectionBroken = toPair<Client>([](RelayedPair& pair, Client&) {
            if (pair.inUse()) {
                pair.finish(End::targetGone);
            }
        }),
        .sendQueueDrained = toPair<Client>([](RelayedPair& pair, Client&) { pair.targetDrained(); }),
        .connectFinished = toPair<Client>([](RelayedPair& pair, Client& c) { pair.connectFinished(c.connected()); }),
        .inputEnded = toPair<Client>([](RelayedPair& pair, Client&) { pair.targetInputEnded(); }),
        .dataForwarded = toPair<Client>([](RelayedPair& pair, Client& c) { pair.fromTarget({}, c.forwardedBytes()); }),
    };
}
