#pragma once

#include "net/client_component.h"
#include "net/server_component.h"
#include "relay/loop_mappings.h"
#include "relay/relay_link_table.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Relays every connection that a mapping's server accepts to the mapping's
// output address and port, byte for byte both ways, with the same-address
// limit and the mapping's counters.
//
// One relay per socket loop: its servers (one per mapping) share the
// mapping's listener with the other loops, and its links are its own. What
// the loops share is in LoopMappings: the settings and counters of each
// mapping and the same-IP counts.
//
// Everything runs on the loop's thread, in the handlers below. The only
// nesting is clientLeft, which disconnectClient and disconnectAllClients
// raise before they return: onClientLeft then frees the link and takes the
// connection off the count while its caller is still running, so a caller
// reads a link again after such a call and never holds on to it.
//
// The outbound connect never blocks: the client is not read until it has
// finished, and the connection is counted as it starts. Half-closes are
// passed on; the pair closes once both ends have ended, or at a reset or the
// socket layer's idle timeout. A queue past the high-water mark pauses the
// end that feeds it until it drains, so memory stays bounded whatever the
// peers do. Once a pair stands its two connections are paired in the socket
// layer, so the bytes mostly go socket to socket inside the kernel and the
// relay sees only their counts; they are counted and paced the same way.
class ConnectionRelay {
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
    ClientHandlers clientHandlers();

    // Events of a mapping's server.
    void onClientEntered(ServerComponent& source);
    void onClientData(ServerComponent& source);
    void onClientForwarded(ServerComponent& source);
    void onClientInputEnded(ServerComponent& source);
    void onClientLeft(ServerComponent& source);
    void onClientQueueDrained(ServerComponent& source);

    // Events of a link's outbound client.
    void onTargetConnectFinished(ClientComponent& source);
    void onTargetData(ClientComponent& source);
    void onTargetForwarded(ClientComponent& source);
    void onTargetInputEnded(ClientComponent& source);
    void onTargetClosed(ClientComponent& source);
    void onTargetQueueDrained(ClientComponent& source);

    // Delete runs this on every loop right before MappingTable::removeAt
    // (position): the relayed connections of `server` close (their outbounds
    // too), their links are freed, and links of later mappings move down
    // with the table.
    void closeMappingConnections(ServerComponent& server, std::int32_t position);

private:
    std::int32_t takeLink(ServerComponent& server, const GbkText& client);
    // Closes both ends of a link's pair and frees the link.
    void closePair(std::int32_t link);
    // The client is gone: closes the outbound, takes the connection off its
    // mapping's count and frees the link.
    void freeLink(std::int32_t link);
    void resumeClient(std::int32_t link);
    // Bytes of the client (of the target): counted on the mapping, the copied
    // ones sent on (forwarded ones are on their way already), and the feeder
    // paused when the other side's queue is past the high-water mark.
    void fromClient(ServerComponent& source, std::span<const std::uint8_t> copied, std::size_t count);
    void fromTarget(ClientComponent& source, std::span<const std::uint8_t> copied, std::size_t count);

    LoopMappings& m_mappings;
    RelayLinkTable& m_links;
    ClientComponent* m_templateClient = nullptr;
};
