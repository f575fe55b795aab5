#include "relay/loop_mappings.h"

LoopMappings::LoopMappings(AddressCounts& addresses, std::function<void()> columnsMarked)
    : m_addresses(addresses)
    , m_columnsMarked(std::move(columnsMarked))
{
}

std::shared_ptr<MappingShare> LoopMappings::shareOf(const ServerComponent& server) const
{
    const auto found = m_byServer.find(&server);
    return found == m_byServer.end() ? nullptr : found->second.mapping;
}

const RelayTarget& LoopMappings::targetOf(const ServerComponent& server)
{
    static const RelayTarget none;
    const auto found = m_byServer.find(&server);
    if (found == m_byServer.end())
        return none;
    Known& known = found->second;
    const std::uint64_t version = known.mapping->targetVersion();
    if (!known.target || known.targetVersion != version) {
        // The version first: a Modify after it makes the next call look again.
        known.targetVersion = version;
        known.target = known.mapping->target();
    }
    // The reference lasts while this entry holds that target: a later refresh, add or remove of
    // the server can end it.
    return known.target ? *known.target : none;
}

const std::optional<IpAddress>& LoopMappings::preferredOf(const ServerComponent& server)
{
    static const std::optional<IpAddress> none;
    const auto found = m_byServer.find(&server);
    if (found == m_byServer.end())
        return none;
    Known& known = found->second;
    const std::uint64_t version = known.mapping->answeredVersion();
    if (known.answeredVersion != version) {
        known.answeredVersion = version;
        known.answered = known.mapping->answered();
    }
    return known.answered;
}

void LoopMappings::answered(const ServerComponent& server, const IpAddress& address)
{
    const auto found = m_byServer.find(&server);
    // The same answer as last time, the steady case, takes no lock.
    if (found == m_byServer.end() || preferredOf(server) == address)
        return;
    found->second.mapping->rememberAnswered(address);
}

void LoopMappings::add(const ServerComponent& server, std::shared_ptr<MappingShare> mapping)
{
    m_byServer[&server] = Known { std::move(mapping), nullptr, 0, std::nullopt, 0 };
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

void LoopMappings::connectFailed(MappingShare& mapping, const ConnectFailure& failure)
{
    // The target as it stands now: a Modify since the connect started is
    // rare, and a failure rarer still, so the mapping's lock will do.
    const std::shared_ptr<const RelayTarget> target = mapping.target();
    mapping.recordFailure(LastConnectFailure { failure, target ? target->outputAddress : GbkText {},
        target ? target->outputPort : 0, std::chrono::system_clock::now() });
}
