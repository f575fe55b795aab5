#pragma once

#include "store/mapping_list.h"
#include "store/mapping_table.h"

#include <cstdint>
#include <vector>

// A byte total in units of 1000 bytes: "%.13g" of total * 0.001, then "kb".
GbkText kbText(std::int64_t total);

// The once-a-second refresh of every mapping's byte totals (columns 9 and 10)
// and current connection count (column 6).
//
// The current count is written on every tick, since the relay writes it
// only when connections arrive and so the cell must also follow those that
// ended. A byte total is written only when it changed since this refresh
// last wrote it: with thousands of mappings, converting and setting every
// cell every second would cost the window more than the tick may take.
// Nothing else writes those two columns; the cache is dropped whenever the
// table changes shape, because the rows then show other mappings.
class StatisticsRefresh {
public:
    StatisticsRefresh(const MappingTable& mappings, MappingList& list);

    // The handler of every tick of "时钟1". Runs on the event thread, like
    // every change of the table, so it never sees one half done.
    void refreshStatistics();

private:
    struct ShownTotals {
        std::int64_t fromClients = -1; // -1: nothing written yet
        std::int64_t fromTargets = -1;
    };

    const MappingTable& m_mappings;
    MappingList& m_list;
    std::vector<ShownTotals> m_shown;
    std::uint64_t m_shownShape = 0;
};
