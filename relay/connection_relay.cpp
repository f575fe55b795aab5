#include "relay/connection_relay.h"

#include "net/relayed_pair.h"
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
    return RelayedPair::serverHandlers([this](ServerComponent& source) { onClientEntered(source); });
}

ClientHandlers ConnectionRelay::clientHandlers()
{
    return RelayedPair::clientHandlers();
}

void ConnectionRelay::onClientEntered(ServerComponent& source)
{
    std::shared_ptr<MappingShare> mapping = m_mappings.shareOf(source);
    if (!mapping || !m_templateClient)
        return; // a removed mapping's server: the connection stays unrelayed
    const PeerKey peer = source.currentPeer();
    // The settings as they stand now; a Modify meanwhile applies to the next.
    const RelayTarget& target = m_mappings.targetOf(source);

    // The check and the count are one step for every loop at once.
    if (!m_mappings.addresses().tryTake(addressOfPeer(peer), target.sameIpLimit)) {
        source.disconnectClient(peer); // no pair yet, so nothing else hears of it
        ++mapping->rejectedConnections;
        m_mappings.changed(*mapping, kColumnRejectedConnections);
        return;
    }

    RelayLink& link = takeLink();
    ++mapping->currentConnections;
    ++mapping->totalConnections;
    m_mappings.changed(*mapping, kColumnCurrentConnections);
    m_mappings.changed(*mapping, kColumnTotalConnections);
    // The connection's text, written once, as the server names it.
    link.serve(source.currentClient(), peer, std::move(mapping));
    link.pair().start(source, peer, target.outputAddress, target.outputPort, m_mappings.preferredOf(source));
}

void ConnectionRelay::linkConnected(RelayLink& link)
{
    if (const ServerComponent* server = link.pair().server())
        m_mappings.answered(*server, link.outbound().connectedPeer().address);
}

RelayLink& ConnectionRelay::takeLink()
{
    if (RelayLink* free = m_links.takeFree())
        return *free;
    ClientComponent& outbound = copyComponent(*m_templateClient);
    outbound.setTag(textFromInt(m_links.size() + 1));
    return m_links.append(outbound, *this);
}

void ConnectionRelay::linkEnded(RelayLink& link, RelayedPairObserver::End why)
{
    m_mappings.addresses().give(addressOfPeer(link.peer()));
    MappingShare& mapping = *link.mapping();
    --mapping.currentConnections;
    if (why == RelayedPairObserver::End::connectFailed) {
        // Still inside the outbound's connectFinished: it knows why.
        m_mappings.connectFailed(mapping, link.outbound().connectFailure());
        // The count went up as the connect started; the row shows it back
        // where it was.
        m_mappings.changed(mapping, kColumnCurrentConnections);
        // Every failure counts, on a reused link as on a new one: a target
        // that goes down after its first success must show.
        ++mapping.failedConnects;
        m_mappings.changed(mapping, kColumnFailedConnects);
    }
    m_links.release(link);
}

void ConnectionRelay::closeMappingConnections(ServerComponent& server)
{
    // Every relayed client of the mapping leaves, nested, each freeing its
    // link; links still connecting are among them.
    server.disconnectAllClients();
}
