#pragma once

#include "net/client_component.h"
#include "net/server_component.h"
#include "relay/loop_mappings.h"
#include "relay/relay_link_table.h"

// Relays every connection that a mapping's server accepts to the mapping's
// output address and port, with the same-address limit and the mapping's
// counters. How the bytes are carried (pausing, half-closes, the close) is
// the relayed pair's (net/relayed_pair.h); what is the relay's own is here:
// the accept, the limit, the connect, the links and the counts.
//
// One relay per socket loop: its servers (one per mapping) share the
// mapping's listener with the other loops, and its links are its own. What
// the loops share is in LoopMappings: the settings and counters of each
// mapping and the same-IP counts.
//
// Everything runs on the loop's thread. A link's pair ends nested inside
// whatever closed it (disconnectClient, disconnectAllClients, a reset):
// linkEnded then frees the link and takes the connection off the count
// while the caller is still running.
class ConnectionRelay final : private RelayLinkOwner {
public:
    ConnectionRelay(LoopMappings& mappings, RelayLinkTable& links);
    ConnectionRelay(const ConnectionRelay&) = delete;
    ConnectionRelay& operator=(const ConnectionRelay&) = delete;

    // The template client "客户2" of this loop, made after the relay because
    // it takes the relay's handlers. No event reaches the relay before this:
    // no mapping listens yet.
    void attach(ClientComponent& templateClient);

    // For the template server "服务器2" and the template client "客户2"; every
    // copy shares them. They refer to this relay, which therefore outlives
    // every component.
    ServerHandlers serverHandlers();
    static ClientHandlers clientHandlers();

    // A mapping's server accepted a client.
    void onClientEntered(ServerComponent& source);

    // Delete runs this on every loop right before the mapping leaves the
    // table: the relayed connections of `server` close (their outbounds
    // too) and their links are freed.
    static void closeMappingConnections(ServerComponent& server);

private:
    RelayLink& takeLink();
    void linkConnected(RelayLink& link) override;
    void linkEnded(RelayLink& link, RelayedPairObserver::End why) override;

    LoopMappings& m_mappings;
    RelayLinkTable& m_links;
    ClientComponent* m_templateClient = nullptr;
};
