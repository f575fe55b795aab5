#include "relay/mapping_share.h"

MappingShare::MappingShare(std::shared_ptr<const RelayTarget> target)
    : m_target(std::move(target))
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
    m_answered.reset();
    ++m_targetVersion;
    ++m_answeredVersion;
}

void MappingShare::rememberAnswered(const IpAddress& address)
{
    const std::lock_guard<std::mutex> hold(m_targetLock);
    if (m_answered == address)
        return;
    m_answered = address;
    ++m_answeredVersion;
}

std::optional<IpAddress> MappingShare::answered() const
{
    const std::lock_guard<std::mutex> hold(m_targetLock);
    return m_answered;
}

bool MappingShare::markColumn(std::int32_t column)
{
    const std::uint32_t bit = std::uint32_t { 1 } << column;
    // Marked already (the common case under load): a read, not a write that
    // every loop's core would fight over. Everything here and the counters
    // are sequentially consistent, so a window that takes the marks after
    // this read also sees the count the caller changed before it.
    if ((m_markedColumns.load() & bit) != 0)
        return false;
    return m_markedColumns.fetch_or(bit) == 0;
}

void MappingShare::recordFailure(LastConnectFailure failure)
{
    const std::lock_guard<std::mutex> hold(m_failureLock);
    m_lastFailure = std::move(failure);
}

std::optional<LastConnectFailure> MappingShare::lastFailure() const
{
    const std::lock_guard<std::mutex> hold(m_failureLock);
    return m_lastFailure;
}
