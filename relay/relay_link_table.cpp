#include "relay/relay_link_table.h"

#include <charconv>

namespace {

constexpr double kLimitTolerance = 1e-7;

} // namespace

bool RelayLink::isFree() const
{
    return client == RelayLinkTable::freeClientText();
}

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
    const std::size_t text = std::hash<GbkText> {}(key.client);
    const std::size_t server = std::hash<const ServerComponent*> {}(key.server);
    return text ^ (server + 0x9e3779b97f4a7c15ULL + (text << 6) + (text >> 2));
}

std::int32_t RelayLinkTable::append(const RelayLink& link)
{
    m_links.push_back(link);
    const std::int32_t position = size();
    if (link.isFree())
        m_free.insert(position);
    else
        index(position);
    return position;
}

std::int32_t RelayLinkTable::size() const
{
    return static_cast<std::int32_t>(m_links.size());
}

const RelayLink& RelayLinkTable::at(std::int32_t position) const
{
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
    return *m_free.begin();
}

std::optional<std::int32_t> RelayLinkTable::findByClient(const ServerComponent* server, const GbkText& client) const
{
    const auto found = m_byClient.find(ClientKey { server, client });
    if (found == m_byClient.end())
        return std::nullopt;
    return found->second;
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
    if (parsed.ec != std::errc {} || parsed.ptr != end || position > size())
        return std::nullopt;
    return position;
}

bool RelayLinkTable::countAddress(std::string_view address, double limit) const
{
    if (!(limit > kLimitTolerance))
        return false;
    const auto found = m_inUseByAddress.find(GbkText(address));
    const double count = found == m_inUseByAddress.end() ? 0.0 : found->second;
    return count - limit >= -kLimitTolerance;
}

void RelayLinkTable::take(std::int32_t position, ServerComponent& server, const GbkText& client)
{
    RelayLink& taken = link(position);
    if (!taken.isFree())
        unindex(position);
    else
        m_free.erase(position);
    taken.client = client;
    taken.server = &server;
    taken.flow = RelayFlow {};
    if (taken.isFree())
        m_free.insert(position);
    else
        index(position);
}

void RelayLinkTable::release(std::int32_t position)
{
    RelayLink& freed = link(position);
    if (freed.isFree())
        return;
    unindex(position);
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
    m_byClient.emplace(ClientKey { indexed.server, indexed.client }, position);
    ++m_inUseByAddress[GbkText(clientAddress(indexed.client))];
}

void RelayLinkTable::unindex(std::int32_t position)
{
    const RelayLink& indexed = at(position);
    const auto found = m_byClient.find(ClientKey { indexed.server, indexed.client });
    if (found != m_byClient.end() && found->second == position)
        m_byClient.erase(found);
    const auto address = m_inUseByAddress.find(GbkText(clientAddress(indexed.client)));
    if (address != m_inUseByAddress.end() && --address->second == 0)
        m_inUseByAddress.erase(address);
}
