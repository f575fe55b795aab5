#include "relay/address_counts.h"

bool AddressCounts::tryTake(const IpAddress& address, double limit)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    // A limit that refuses at a count of 0 is no limit (see the header), so
    // a refused address always has an entry already.
    std::int32_t& count = m_counts[address];
    if (limit > 1e-7 && static_cast<double>(count) - limit >= -1e-7)
        return false;
    ++count;
    return true;
}

void AddressCounts::give(const IpAddress& address)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    const auto found = m_counts.find(address);
    if (found != m_counts.end() && --found->second <= 0)
        m_counts.erase(found);
}

std::int32_t AddressCounts::count(const IpAddress& address) const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    const auto found = m_counts.find(address);
    return found == m_counts.end() ? 0 : found->second;
}
