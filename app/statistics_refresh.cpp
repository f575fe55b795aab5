/*
 * Copies the counters of the mapping table into the list's cells on each tick. A cache of the
 * totals last written, one entry per mapping, decides which byte cells need new text, while the
 * connection count bypasses it.
 */
#include "app/statistics_refresh.h"

#include "relay/relay_columns.h"
#include "support/number_text.h"

GbkText kbText(std::int64_t total)
{
    // 1500 bytes give "1.5kb".
    return textFromDouble(static_cast<double>(total) * 0.001) + "kb";
}

StatisticsRefresh::StatisticsRefresh(const MappingTable& mappings, MappingList& list)
    : m_mappings(mappings)
    , m_list(list)
{
}

void StatisticsRefresh::refreshStatistics()
{
    const std::int32_t count = m_mappings.size();
    // Fresh entries hold -1, which differs from a total of 0 too, so a new mapping's byte cells
    // are written on the first tick.
    if (m_shownShape != m_mappings.shapeVersion() || m_shown.size() != static_cast<std::size_t>(count)) {
        m_shown.assign(static_cast<std::size_t>(count), ShownTotals {});
        m_shownShape = m_mappings.shapeVersion();
    }
    for (std::int32_t position = 1; position <= count; ++position) {
        const MappingRecord& mapping = m_mappings.at(position);
        ShownTotals& shown = m_shown[static_cast<std::size_t>(position - 1)];
        // Table positions count from 1, list rows and the cache from 0.
        const std::int32_t row = position - 1;
        if (shown.fromClients != mapping.bytesFromClients) {
            m_list.setCellText(row, kColumnBytesFromClients, kbText(mapping.bytesFromClients));
            shown.fromClients = mapping.bytesFromClients;
        }
        if (shown.fromTargets != mapping.bytesFromTargets) {
            m_list.setCellText(row, kColumnBytesFromTargets, kbText(mapping.bytesFromTargets));
            shown.fromTargets = mapping.bytesFromTargets;
        }
        m_list.setCellText(row, kColumnCurrentConnections, textFromInt(mapping.currentConnections));
    }
}
