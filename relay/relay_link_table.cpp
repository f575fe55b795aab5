#include "relay/relay_link_table.h"

void RelayLinkTable::append(const RelayLink& link)
{
    m_links.push_back(link);
}

std::int32_t RelayLinkTable::size() const
{
    return static_cast<std::int32_t>(m_links.size());
}

RelayLink& RelayLinkTable::at(std::int32_t position)
{
    return m_links.at(static_cast<size_t>(position - 1));
}
