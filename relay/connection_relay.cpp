#include "relay/connection_relay.h"

#include "net/socket_tuning.h"
#include "relay/relay_columns.h"
#include "support/number_text.h"

ConnectionRelay::ConnectionRelay(LoopMappings& mappings, RelayLinkTable& links)
    : m_mappings(mappings)
    , m_links(links)
{
}

void ConnectionRelay::attach(ClientComponent& templateClient)
{
    m_templateClient = &templateClient;
}

ServerHandlers ConnectionRelay::serverHandlers()
{
    ServerHandlers handlers;
    handlers.clientEntered = [this](ServerComponent& source) { onClientEntered(source); };
    handlers.dataArrived = [this](ServerComponent& source) { onClientData(source); };
    handlers.dataForwarded = [this](ServerComponent& source) { onClientForwarded(source); };
    handlers.inputEnded = [this](ServerComponent& source) { onClientInputEnded(source); };
    handlers.clientLeft = [this](ServerComponent& source) { onClientLeft(source); };
    handlers.sendQueueDrained = [this](ServerComponent& source) { onClientQueueDrained(source); };
    return handlers;
}

ClientHandlers ConnectionRelay::clientHandlers()
{
    ClientHandlers handlers;
    handlers.connectFinished = [this](ClientComponent& source) { onTargetConnectFinished(source); };
    handlers.dataArrived = [this](ClientComponent& source) { onTargetData(source); };
    handlers.dataForwarded = [this](ClientComponent& source) { onTargetForwarded(source); };
    handlers.inputEnded = [this](ClientComponent& source) { onTargetInputEnded(source); };
    handlers.connectionBroken = [this](ClientComponent& source) { onTargetClosed(source); };
    handlers.sendQueueDrained = [this](ClientComponent& source) { onTargetQueueDrained(source); };
    return handlers;
}

void ConnectionRelay::onClientEntered(ServerComponent& source)
{
    MappingShare* mapping = m_mappings.find(source);
    if (!mapping || !m_templateClient)
        return; // a removed mapping's server: the connection stays unrelayed
    const PeerKey peer = source.currentPeer();
    // The connection's text, written once: the link keeps it for the calls
    // that name the client by it. A copy: the nested clientLeft below
    // changes what currentClient() names.
    const GbkText client = source.currentClient();
    // The settings as they stand now; a Modify meanwhile applies to the next.
    const RelayTarget& target = m_mappings.targetOf(source);

    // The check and the count are one step for every loop at once.
    if (!m_mappings.addresses().tryTake(addressOfPeer(peer), target.sameIpLimit)) {
        source.disconnectClient(client); // no link yet, so the nested handler finds none
        ++mapping->rejectedConnections;
        m_mappings.changed(*mapping, kColumnRejectedConnections);
        return;
    }

    const std::int32_t link = takeLink(source, client);
    // Nothing is read from the client until its target answers; what it sends
    // meanwhile waits in the kernel and is relayed once the pair stands.
    source.setReading(peer, false);
    ++mapping->currentConnections;
    ++mapping->totalConnections;
    m_mappings.changed(*mapping, kColumnCurrentConnections);
    m_mappings.changed(*mapping, kColumnTotalConnections);
    m_links.at(link).outbound->connect(target.outputAddress, target.outputPort);
}

std::int32_t ConnectionRelay::takeLink(ServerComponent& server, const GbkText& client)
{
    std::int32_t link = 0;
    if (const auto free = m_links.findFree()) {
        link = *free;
        m_links.take(link, server, client);
    } else {
        ClientComponent& outbound = copyComponent(*m_templateClient);
        outbound.setTag(textFromInt(m_links.size() + 1));
        link = m_links.append(RelayLink { client, 0, &outbound, &server, {} });
    }
    m_links.flow(link).connecting = true;
    return link;
}

void ConnectionRelay::onTargetConnectFinished(ClientComponent& source)
{
    const auto link = m_links.findInUseByOutbound(source);
    if (!link || !m_links.at(*link).flow.connecting)
        return;
    m_links.flow(*link).connecting = false;
    const RelayLink& pair = m_links.at(*link);
    MappingShare* mapping = m_mappings.find(*pair.server);

    if (source.connected() && mapping) {
        m_links.setMappingPosition(*link, mapping->position());
        // From here the pair's bytes go socket to socket where they can.
        pair.server->forwardClient(pair.client, source);
        resumeClient(*link);
        return;
    }

    m_mappings.connectFailed(*pair.server, source.connectFailure());
    // The nested clientLeft takes the connection off the count again and
    // frees the link.
    closePair(*link);
    if (mapping) {
        // The count went up as the connect started; the row shows it back
        // where it was.
        m_mappings.changed(*mapping, kColumnCurrentConnections);
        // Every failure counts, on a reused link as on a new one: a target
        // that goes down after its first success must show.
        ++mapping->failedConnects;
        m_mappings.changed(*mapping, kColumnFailedConnects);
    }
}

void ConnectionRelay::onClientData(ServerComponent& source)
{
    fromClient(source, source.currentData(), source.currentData().size());
}

void ConnectionRelay::onClientForwarded(ServerComponent& source)
{
    fromClient(source, {}, source.forwardedBytes());
}

void ConnectionRelay::fromClient(ServerComponent& source, std::span<const std::uint8_t> copied, std::size_t count)
{
    const PeerKey peer = source.currentPeer();
    const auto link = m_links.findByClient(&source, peer);
    if (!link || m_links.at(*link).flow.connecting)
        return;
    // The bytes of a server whose mapping is gone are dropped.
    MappingShare* mapping = m_mappings.find(source);
    if (!mapping)
        return;
    mapping->bytesFromClients.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
    ClientComponent& outbound = *m_links.at(*link).outbound;
    if (!copied.empty())
        outbound.send(copied);
    if (outbound.queuedBytes() >= kSendQueueHighWater) {
        m_links.flow(*link).clientPaused = true;
        source.setReading(peer, false);
    }
}

void ConnectionRelay::onTargetData(ClientComponent& source)
{
    fromTarget(source, source.currentData(), source.currentData().size());
}

void ConnectionRelay::onTargetForwarded(ClientComponent& source)
{
    fromTarget(source, {}, source.forwardedBytes());
}

void ConnectionRelay::fromTarget(ClientComponent& source, std::span<const std::uint8_t> copied, std::size_t count)
{
    const auto link = m_links.findInUseByOutbound(source);
    if (!link)
        return;
    const RelayLink& pair = m_links.at(*link);
    MappingShare* mapping = m_mappings.find(*pair.server);
    if (!mapping)
        return;
    mapping->bytesFromTargets.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
    // The link's own server: the one that accepted this client.
    if (!copied.empty())
        pair.server->sendTo(pair.peer, copied);
    if (pair.server->queuedBytes(pair.peer) >= kSendQueueHighWater) {
        m_links.flow(*link).targetPaused = true;
        source.setReading(false);
    }
}

void ConnectionRelay::onClientQueueDrained(ServerComponent& source)
{
    const auto link = m_links.findByClient(&source, source.currentPeer());
    if (!link || !m_links.at(*link).flow.targetPaused)
        return;
    m_links.flow(*link).targetPaused = false;
    m_links.at(*link).outbound->setReading(true);
}

void ConnectionRelay::onTargetQueueDrained(ClientComponent& source)
{
    const auto link = m_links.findInUseByOutbound(source);
    if (!link || !m_links.at(*link).flow.clientPaused)
        return;
    m_links.flow(*link).clientPaused = false;
    resumeClient(*link);
}

void ConnectionRelay::resumeClient(std::int32_t link)
{
    const RelayLink& pair = m_links.at(link);
    if (!pair.flow.connecting && !pair.flow.clientPaused)
        pair.server->setReading(pair.peer, true);
}

void ConnectionRelay::onClientInputEnded(ServerComponent& source)
{
    const auto link = m_links.findByClient(&source, source.currentPeer());
    if (!link)
        return;
    RelayFlow& flow = m_links.flow(*link);
    flow.clientEnded = true;
    if (flow.targetEnded) {
        closePair(*link);
        return;
    }
    // The target gets what is queued, then the end of its input; the reply
    // keeps flowing back.
    m_links.at(*link).outbound->shutdownWrite();
}

void ConnectionRelay::onTargetInputEnded(ClientComponent& source)
{
    const auto link = m_links.findInUseByOutbound(source);
    if (!link)
        return;
    RelayFlow& flow = m_links.flow(*link);
    flow.targetEnded = true;
    if (flow.clientEnded) {
        closePair(*link);
        return;
    }
    const RelayLink& pair = m_links.at(*link);
    pair.server->shutdownWrite(pair.client);
}

void ConnectionRelay::onTargetClosed(ClientComponent& source)
{
    if (const auto link = m_links.findInUseByOutbound(source))
        closePair(*link);
}

void ConnectionRelay::closePair(std::int32_t link)
{
    const RelayLink& pair = m_links.at(link);
    ServerComponent& server = *pair.server;
    const GbkText client = pair.client;
    // Delivers what is still queued for the client, then raises clientLeft,
    // nested: onClientLeft closes the outbound, takes the connection off its
    // mapping's count and frees the link.
    server.disconnectClient(client);
    // Should the server no longer have held the client, the link must not
    // stay taken all the same.
    if (!m_links.at(link).isFree())
        freeLink(link);
}

void ConnectionRelay::onClientLeft(ServerComponent& source)
{
    const auto link = m_links.findByClient(&source, source.currentPeer());
    if (link)
        freeLink(*link);
    // No link: a refused client, or one whose link was freed already.
}

void ConnectionRelay::freeLink(std::int32_t link)
{
    ClientComponent& outbound = *m_links.at(link).outbound;
    const ServerComponent& server = *m_links.at(link).server;
    m_mappings.addresses().give(addressOfPeer(m_links.at(link).peer));
    m_links.release(link);
    // Delivers what is queued for the target; a connect under way is
    // cancelled and raises nothing.
    outbound.disconnect();
    if (MappingShare* mapping = m_mappings.find(server))
        --mapping->currentConnections;
}

void ConnectionRelay::closeMappingConnections(ServerComponent& server, std::int32_t position)
{
    // Every relayed client of the mapping leaves, nested, each freeing its
    // link; links still connecting are among them.
    server.disconnectAllClients();
    m_links.forgetMapping(position);
}
