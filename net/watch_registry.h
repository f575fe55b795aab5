#pragma once

#include <cstdint>
#include <unordered_map>

class Pollable;

// A debug check of the loop's registrations: every item the loop watches is
// known here until the loop deletes it, so an event whose pointer names an
// item already deleted (a descriptor left registered after its object went)
// stops the program with the descriptor it was watched under, instead of
// calling into freed memory. Compiled out of optimised builds.
class WatchRegistry {
public:
#ifdef NDEBUG
    void watched(const Pollable*, int)
    {
    }
    void purged(const Pollable*)
    {
    }
    void checkEvent(const Pollable*, std::uint32_t) const
    {
    }
#else
    void watched(const Pollable* item, int fd);
    void purged(const Pollable* item);
    // Aborts when `item` is not a live watched item.
    void checkEvent(const Pollable* item, std::uint32_t events) const;

private:
    // Live items and the descriptor each was last watched under; purged ones
    // are remembered by the descriptor too, to say which one was left behind.
    std::unordered_map<const Pollable*, int> m_live;
    std::unordered_map<const Pollable*, int> m_purged;
#endif
};
