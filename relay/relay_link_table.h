#pragma once

#include "net/socket_address.h"
#include "support/gbk_text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

class ClientComponent;
class ServerComponent;

// Where a relayed pair stands, beyond who it joins. Reset whenever a link is
// taken for a new client.
struct RelayFlow {
    bool connecting = false; // the outbound connect is under way
    bool clientPaused = false; // the client is not read: the target's queue is full
    bool targetPaused = false; // the target is not read: the client's queue is full
    bool clientEnded = false; // the client has ended its sending side
    bool targetEnded = false; // the target has ended its sending side
};

// One relayed connection: the accepted client and its outbound connection.
struct RelayLink {
    // The client text, written once when the link is taken (as the server
    // names the connection); "无" when free.
    GbkText client;
    std::int32_t mappingPosition = 0; // mapping served; 0 until a connect succeeds
    ClientComponent* outbound = nullptr; // belongs to the main window
    // The server that accepted the client. A client names a connection only
    // together with its server: one peer may be connected to two mappings at
    // once under the same text.
    ServerComponent* server = nullptr;
    RelayFlow flow;
    // Kept by the table, from the client text: the client as a number (how
    // events name it), and whether the link serves one.
    PeerKey peer = 0;
    bool inUse = false;

    bool isFree() const { return !inUse; }
};

// Every link ever made, positions from 1. Links are reused, never removed.
//
// Every socket event looks a link up, so each look-up is a hash of numbers,
// an ordered set or an index, never a scan and never a text: the cost of one
// event does not grow with the number of links or the length of a text. The
// indexes follow the links' clients, so those change only through append(),
// take() and release().
class RelayLinkTable {
public:
    // The client text of a free link.
    static const GbkText& freeClientText();

    // Adds the link, in use for its client, as the new last position;
    // answers that position.
    std::int32_t append(const RelayLink& link);
    std::int32_t size() const;
    const RelayLink& at(std::int32_t position) const;

    // The smallest free position.
    std::optional<std::int32_t> findFree() const;
    // The link of this client of this server.
    std::optional<std::int32_t> findByClient(const ServerComponent* server, PeerKey peer) const;
    std::optional<std::int32_t> findByClient(const ServerComponent* server, const GbkText& client) const;
    // The outbound tag is the decimal text of the link's position, given
    // when the link is created and never changed.
    std::optional<std::int32_t> findByOutboundTag(const GbkText& tag) const;
    // The link in use whose outbound raised an event; none for an outbound
    // of no link, or of a free one (an event that came too late).
    std::optional<std::int32_t> findInUseByOutbound(const ClientComponent& outbound) const;
    // Whether the links in use whose client address is exactly `address`
    // reach the limit: count - limit >= -1e-7, for a limit above 1e-7 only.
    // A limit of 2.5 therefore admits three. Links of every mapping count.
    bool countAddress(Ipv4Address address, double limit) const;
    // The same for a dotted address text; any other text counts no link.
    bool countAddress(std::string_view address, double limit) const;

    // A free link starts serving `client` of `server`, with a fresh flow.
    void take(std::int32_t position, ServerComponent& server, const GbkText& client);
    // The link becomes free; its mapping position and outbound stay.
    void release(std::int32_t position);

    void setMappingPosition(std::int32_t position, std::int32_t mappingPosition);
    RelayFlow& flow(std::int32_t position);

    // A mapping was removed: links naming a later position move down with the
    // table; links naming the removed one name none.
    void forgetMapping(std::int32_t mappingPosition);

private:
    struct ClientKey {
        const ServerComponent* server;
        PeerKey peer;
        bool operator==(const ClientKey&) const = default;
    };
    struct ClientKeyHash {
        std::size_t operator()(const ClientKey& key) const;
    };

    RelayLink& link(std::int32_t position);
    // The link serves `client` of `server` from now on.
    void serve(RelayLink& link, ServerComponent* server, const GbkText& client);
    void index(std::int32_t position);
    void unindex(std::int32_t position);

    std::vector<RelayLink> m_links;
    std::unordered_map<ClientKey, std::int32_t, ClientKeyHash> m_byClient;
    // In-use links per exact client address.
    std::unordered_map<Ipv4Address, std::int32_t> m_inUseByAddress;
    std::set<std::int32_t> m_free;
};

// The address of a client text: the part before the first ':', or all of it.
std::string_view clientAddress(std::string_view client);
