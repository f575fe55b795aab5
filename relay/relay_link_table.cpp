/*
 * Keeps links in a vector and finds them through three indexes: positions by server and client,
 * in-use counts by address, and the set of free positions. append and take fill a link through
 * serve and then index it; release undoes that and frees the position. A link's server and peer
 * are the index keys, so they may change only while it is unindexed.
 */
#include "relay/relay_link_table.h"

#include "net/client_component.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string>

namespace {

constexpr double kLimitTolerance = 1e-7;

} // namespace

std::string_view clientAddress(std::string_view client)
{
    return client.substr(0, client.find(':'));
}

const GbkText& RelayLinkTable::freeClientText()
{
    static const GbkText kFree = gbk("无");
    return kFree;
}

std::size_t RelayLinkTable::ClientKeyHash::operator()(const ClientKey& key) const
{
    const std::size_t peer = std::hash<PeerKey> {}(key.peer);
    const std::size_t server = std::hash<const ServerComponent*> {}(key.server);
    return peer ^ (server + 0x9e3779b97f4a7c15ULL + (peer << 6) + (peer >> 2));
}

std::int32_t RelayLinkTable::append(const RelayLink& link)
{
    // May move the vector's storage: references from at() or flow() taken before an append are not
    // valid after it.
    m_links.push_back(link);
    RelayLink& added = m_links.back();
    added.inUse = false;
    serve(added, link.server, link.client);
    const std::int32_t position = size();
    index(position);
    return position;
}

std::int32_t RelayLinkTable::size() const
{
    return static_cast<std::int32_t>(m_links.size());
}

const RelayLink& RelayLinkTable::at(std::int32_t position) const
{
    // Position 0 wraps to the largest index, so at() throws std::out_of_range instead of reading a
    // wrong link.
    return m_links.at(static_cast<std::size_t>(position - 1));
}

RelayLink& RelayLinkTable::link(std::int32_t position)
{
    return m_links.at(static_cast<std::size_t>(position - 1));
}

std::optional<std::int32_t> RelayLinkTable::findFree() const
{
    if (m_free.empty())
        return std::nullopt;
    // The position stays in the set until take() removes it, so asking twice without taking gives
    // the same one.
    return *m_free.begin();
}

std::optional<std::int32_t> RelayLinkTable::findByClient(const ServerComponent* server, PeerKey peer) const
{
    const auto found = m_byClient.find(ClientKey { server, peer });
    if (found == m_byClient.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::int32_t> RelayLinkTable::findByClient(const ServerComponent* server, const GbkText& client) const
{
    const auto peer = parseClientText(client);
    return peer ? findByClient(server, *peer) : std::nullopt;
}

std::optional<std::int32_t> RelayLinkTable::findByOutboundTag(const GbkText& tag) const
{
    // Only the relay tags outbounds, each with textFromInt of its position,
    // so the canonical decimal text names the link without looking at the
    // component: "01", "+1" or " 1" name none.
    if (tag.empty() || tag.front() < '1' || tag.front() > '9')
        return std::nullopt;
    std::int32_t position = 0;
    const char* end = tag.data() + tag.size();
    const auto parsed = std::from_chars(tag.data(), end, position);
    // With 12 links "12" gives 12; "13" is past the end, "1x" leaves text unread and an overlong
    // number sets ec.
    if (parsed.ec != std::errc {} || parsed.ptr != end || position > size())
        return std::nullopt;
    return position;
}

std::optional<std::int32_t> RelayLinkTable::findInUseByOutbound(const ClientComponent& outbound) const
{
    const auto position = findByOutboundTag(outbound.tag());
    // The tag only suggests a position; the link there must hold this very component and still
    // serve a client.
    if (!position || at(*position).outbound != &outbound || !at(*position).inUse)
        return std::nullopt;
    return position;
}

bool RelayLinkTable::countAddress(Ipv4Address address, double limit) const
{
    // Negated so that a NaN limit also counts as no limit.
    if (!(limit > kLimitTolerance))
        return false;
    const auto found = m_inUseByAddress.find(address);
    const double count = found == m_inUseByAddress.end() ? 0.0 : found->second;
    // With limit 2.5, two links give -0.5, not reached; three give 0.5, reached.
    return count - limit >= -kLimitTolerance;
}

bool RelayLinkTable::countAddress(std::string_view address, double limit) const
{
    in_addr parsed {};
    if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1)
        return false;
    // The index keys addresses in host byte order, while inet_pton writes network order.
    return countAddress(ntohl(parsed.s_addr), limit);
}

void RelayLinkTable::take(std::int32_t position, ServerComponent& server, const GbkText& client)
{
    RelayLink& taken = link(position);
    // A link still in use leaves the indexes under its old client, before serve() overwrites the
    // keys; a free one is only in m_free.
    if (taken.inUse)
        unindex(position);
    else
        m_free.erase(position);
    serve(taken, &server, client);
    index(position);
}

void RelayLinkTable::serve(RelayLink& link, ServerComponent* server, const GbkText& client)
{
    // Read once here, so that no event needs the text. The relay's client
    // texts are the server's own, always "a.b.c.d:port".
    link.client = client;
    link.peer = parseClientText(client).value_or(0);
    link.server = server;
    link.flow = RelayFlow {};
    link.inUse = true;
}

void RelayLinkTable::release(std::int32_t position)
{
    RelayLink& freed = link(position);
    // A second release would lower the address count twice.
    if (!freed.inUse)
        return;
    unindex(position);
    freed.inUse = false;
    freed.client = freeClientText();
    freed.flow = RelayFlow {};
    m_free.insert(position);
}

void RelayLinkTable::setMappingPosition(std::int32_t position, std::int32_t mappingPosition)
{
    link(position).mappingPosition = mappingPosition;
}

RelayFlow& RelayLinkTable::flow(std::int32_t position)
{
    return link(position).flow;
}

void RelayLinkTable::forgetMapping(std::int32_t mappingPosition)
{
    for (RelayLink& each : m_links) {
        // Free links are moved too, since release() keeps their mapping position. Removing 3 turns
        // 3 into 0 and 5 into 4, and leaves 2.
        if (each.mappingPosition == mappingPosition)
            each.mappingPosition = 0;
        else if (each.mappingPosition > mappingPosition)
            --each.mappingPosition;
    }
}

void RelayLinkTable::index(std::int32_t position)
{
    const RelayLink& indexed = at(position);
    // Should two links ever hold the same client of the same server, the
    // first keeps the entry, as a scan from position 1 would find it.
    m_byClient.emplace(ClientKey { indexed.server, indexed.peer }, position);
    // Counts links, not clients: a duplicate that got no entry above still adds one.
    ++m_inUseByAddress[addressOfPeer(indexed.peer)];
}

void RelayLinkTable::unindex(std::int32_t position)
{
    const RelayLink& indexed = at(position);
    const auto found = m_byClient.find(ClientKey { indexed.server, indexed.peer });
    // A duplicate link must not erase the entry the first one keeps.
    if (found != m_byClient.end() && found->second == position)
        m_byClient.erase(found);
    const auto address = m_inUseByAddress.find(addressOfPeer(indexed.peer));
    // Entries at zero go, so the map does not grow with every address seen.
    if (address != m_inUseByAddress.end() && --address->second == 0)
        m_inUseByAddress.erase(address);
}
