#include "relay/connection_relay.h"

#include "net/socket_tuning.h"
#include "relay/relay_columns.h"
#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/number_text.h"

ConnectionRelay::ConnectionRelay(MappingTable& mappings, RelayLinkTable& links)
    : m_mappings(mappings)
    , m_links(links)
{
}

void ConnectionRelay::attach(MappingList& list, ClientComponent& templateClient)
{
    m_list = &list;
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

MappingRecord* ConnectionRelay::mappingAt(std::int32_t position)
{
    if (position < 1 || position > m_mappings.size())
        return nullptr;
    return &m_mappings.at(position);
}

void ConnectionRelay::writeCounter(std::int32_t position, std::int32_t column, std::int32_t value)
{
    if (m_list)
        m_list->setCellText(position - 1, column, textFromInt(value));
}

void ConnectionRelay::onClientEntered(ServerComponent& source)
{
    const auto position = m_mappings.findByServerTag(source.tag());
    if (!position || !m_templateClient)
        return; // a removed mapping's server: the connection stays unrelayed
    MappingRecord& mapping = m_mappings.at(*position);
    const PeerKey peer = source.currentPeer();
    // The connection's text, written once: the link keeps it for the calls
    // that name the client by it. A copy: the nested clientLeft below
    // changes what currentClient() names.
    const GbkText client = source.currentClient();

    if (m_links.countAddress(addressOfPeer(peer), numberFromText(mapping.sameIpLimit))) {
        source.disconnectClient(client); // no link yet, so the nested handler finds none
        ++mapping.rejectedConnections;
        writeCounter(*position, kColumnRejectedConnections, mapping.rejectedConnections);
        return;
    }

    const std::int32_t link = takeLink(source, client);
    // Nothing is read from the client until its target answers; what it sends
    // meanwhile waits in the kernel and is relayed once the pair stands.
    source.setReading(peer, false);
    ++mapping.currentConnections;
    ++mapping.totalConnections;
    writeCounter(*position, kColumnCurrentConnections, mapping.currentConnections);
    writeCounter(*position, kColumnTotalConnections, mapping.totalConnections);
    m_links.at(link).outbound->connect(mapping.outputAddress, intFromText(mapping.outputPort));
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
    const auto position = m_mappings.findByServerTag(pair.server->tag());

    if (source.connected() && position) {
        m_links.setMappingPosition(*link, *position);
        // From here the pair's bytes go socket to socket where they can.
        pair.server->forwardClient(pair.client, source);
        resumeClient(*link);
        return;
    }

    // The nested clientLeft takes the connection off the count again and
    // frees the link.
    closePair(*link);
    if (MappingRecord* mapping = position ? mappingAt(*position) : nullptr) {
        // The count went up as the connect started; the row shows it back
        // where it was.
        writeCounter(*position, kColumnCurrentConnections, mapping->currentConnections);
        // Every failure counts, on a reused link as on a new one: a target
        // that goes down after its first success must show.
        ++mapping->failedConnects;
        writeCounter(*position, kColumnFailedConnects, mapping->failedConnects);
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
    // A standing pair names its mapping, kept in step with the table; the
    // server check drops the bytes of a server whose mapping is gone.
    MappingRecord* mapping = mappingAt(m_links.at(*link).mappingPosition);
    if (!mapping || mapping->server != &source)
        return;
    mapping->bytesFromClients += static_cast<std::int64_t>(count);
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
    MappingRecord* mapping = mappingAt(pair.mappingPosition);
    if (!mapping)
        return;
    mapping->bytesFromTargets += static_cast<std::int64_t>(count);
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
    m_links.release(link);
    // Delivers what is queued for the target; a connect under way is
    // cancelled and raises nothing.
    outbound.disconnect();
    if (const auto position = m_mappings.findByServerTag(server.tag()))
        --m_mappings.at(*position).currentConnections;
}

void ConnectionRelay::closeMappingConnections(std::int32_t position)
{
    MappingRecord* mapping = mappingAt(position);
    if (!mapping)
        return;
    // Every relayed client of the mapping leaves, nested, each freeing its
    // link; links still connecting are among them.
    if (mapping->server)
        mapping->server->disconnectAllClients();
    m_links.forgetMapping(position);
}
