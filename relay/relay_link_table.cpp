#include "relay/relay_link_table.h"

#include "relay/mapping_share.h"

#include <atomic>

RelayLink::RelayLink(std::int32_t position, ClientComponent& outbound, RelayLinkOwner& owner)
    : m_owner(owner)
    , m_client(RelayLinkTable::freeClientText())
    , m_pair(outbound, *this, RelayedPair::Forwarding::splice)
    , m_position(position)
{
}

namespace {

// Shared by every loop's links, so that a serial names one connection of
// the whole run.
std::atomic<std::uint64_t> g_lastSerial { 0 };

} // namespace

void RelayLink::serve(const GbkText& client, PeerKey peer, std::shared_ptr<MappingShare> mapping)
{
    m_client = client;
    m_peer = peer;
    m_mapping = std::move(mapping);
    m_serial = g_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    m_since = std::chrono::system_clock::now();
    m_bytesFromClient = 0;
    m_bytesFromTarget = 0;
}

void RelayLink::forget()
{
    m_client = RelayLinkTable::freeClientText();
    m_peer = PeerKey {};
    m_mapping.reset();
}

void RelayLink::pairBytes(RelayedPair&, Side from, std::size_t count)
{
    const auto bytes = static_cast<std::int64_t>(count);
    auto& total = from == Side::client ? m_mapping->bytesFromClients : m_mapping->bytesFromTargets;
    total.fetch_add(bytes, std::memory_order_relaxed);
    (from == Side::client ? m_bytesFromClient : m_bytesFromTarget) += bytes;
}

void RelayLink::pairConnected(RelayedPair&)
{
    m_owner.linkConnected(*this);
}

void RelayLink::pairEnded(RelayedPair&, End why)
{
    m_owner.linkEnded(*this, why);
}

const GbkText& RelayLinkTable::freeClientText()
{
    static const GbkText kFree = gbk("无");
    return kFree;
}

std::int32_t RelayLinkTable::size() const
{
    return static_cast<std::int32_t>(m_links.size());
}

const RelayLink& RelayLinkTable::at(std::int32_t position) const
{
    return *m_links.at(static_cast<std::size_t>(position - 1));
}

RelayLink& RelayLinkTable::at(std::int32_t position)
{
    return *m_links.at(static_cast<std::size_t>(position - 1));
}

RelayLink* RelayLinkTable::takeFree()
{
    if (m_free.empty())
        return nullptr;
    const std::int32_t position = *m_free.begin();
    m_free.erase(m_free.begin());
    return m_links[static_cast<std::size_t>(position - 1)].get();
}

RelayLink& RelayLinkTable::append(ClientComponent& outbound, RelayLinkOwner& owner)
{
    m_links.push_back(std::make_unique<RelayLink>(size() + 1, outbound, owner));
    return *m_links.back();
}

void RelayLinkTable::release(RelayLink& link)
{
    link.forget();
    m_free.insert(link.position());
}
