#include "relay/loop_mappings.h"

LoopMappings::LoopMappings(AddressCounts& addresses, std::function<void()> columnsMarked)
    : m_addresses(addresses)
    , m_columnsMarked(std::move(columnsMarked))
{
}

MappingShare* LoopMappings::find(const ServerComponent& server) const
{
    const auto found = m_byServer.find(&server);
    return found == m_byServer.end() ? nullptr : found->second.get();
}

void LoopMappings::add(const ServerComponent& server, std::shared_ptr<MappingShare> mapping)
{
    m_byServer[&server] = std::move(mapping);
}

void LoopMappings::remove(const ServerComponent& server)
{
    m_byServer.erase(&server);
}

void LoopMappings::changed(MappingShare& mapping, std::int32_t column)
{
    if (mapping.markColumn(column) && m_columnsMarked)
        m_columnsMarked();
}
