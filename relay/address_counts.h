#pragma once

#include "net/socket_address.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

// How many relayed connections each client address holds right now, over
// every mapping and every socket loop: the same-IP limit. An address is all
// of it, 128 bits for IPv6; an IPv4 client of a dual-stack listener counts
// as the IPv4 address it is. Checking the limit
// and counting the new connection are one step under one lock, so clients of
// one address accepted on several loops at once never pass it together.
class AddressCounts {
public:
    // Counts one more connection of `address` unless that would pass the
    // limit: refused when count - limit >= -1e-7 for a limit above 1e-7 (a
    // limit of 2.5 admits three; 0, negative or none admits any number).
    bool tryTake(const IpAddress& address, double limit);
    // The connection counted by tryTake has ended.
    void give(const IpAddress& address);
    std::int32_t count(const IpAddress& address) const;

private:
    mutable std::mutex m_lock;
    std::unordered_map<IpAddress, std::int32_t> m_counts; // guarded by m_lock
};
