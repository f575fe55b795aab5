#include "relay/mapping_share.h"

MappingShare::MappingShare(const ServerComponent& front, std::shared_ptr<const RelayTarget> target)
    : m_front(front)
    , m_target(std::move(target))
{
}

std::shared_ptr<const RelayTarget> MappingShare::target() const
{
    const std::lock_guard<std::mutex> hold(m_targetLock);
    return m_target;
}

void MappingShare::setTarget(std::shared_ptr<const RelayTarget> target)
{
    const std::lock_guard<std::mutex> hold(m_targetLock);
    m_target = std::move(target);
}

bool MappingShare::markColumn(std::int32_t column)
{
    const std::uint32_t bit = std::uint32_t { 1 } << column;
    return m_markedColumns.fetch_or(bit, std::memory_order_acq_rel) == 0;
}
