#pragma once

#include "net/socket_address.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

// How many relayed connections each client address holds right now, over
// every mapping and every socket loop: the same-IP limit. Checking the limit
// and counting the new connection are one step under one lock, so clients of
// one address accepted on several loops at once never pass it together.
class AddressCounts {
public:
    // Counts one more connection of `address` unless that would pass the
    // limit: refused when count - limit >= -1e-7 for a limit above 1e-7 (a
    // limit of 2.5 admits three; 0, negative or none admits any number).
    bool tryTake(Ipv4Address address, double limit);
    // The connection counted by tryTake has ended.
    void give(Ipv4Address address);
    std::int32_t count(Ipv4Address address) const;

private:
    mutable std::mutex m_lock;
    std::unordered_map<Ipv4Address, std::int32_t> m_counts; // guarded by m_lock
};
