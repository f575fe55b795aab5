/*
 * Keeps the records in a vector and, beside it, a hash map from server tag to position that
 * append, removeAt and clear update with it. Positions count from 1, so vector access subtracts
 * one. Where records share a tag, the map holds the lowest position.
 */
#include "store/mapping_table.h"

#include "net/server_component.h"
#include "support/number_text.h"

void MappingTable::clear()
{
    m_records.clear();
    m_positionByTag.clear();
    ++m_shapeVersion;
}

void MappingTable::append(const MappingRecord& record)
{
    m_records.push_back(record);
    indexTagsFrom(size());
    ++m_shapeVersion;
}

void MappingTable::removeAt(std::int32_t position)
{
    if (position < 1 || position > size())
        return;
    m_records.erase(m_records.begin() + (position - 1));
    // Every later record moved up by one; the removed tag may also have hidden
    // a later record carrying the same text.
    std::erase_if(m_positionByTag, [position](const auto& entry) { return entry.second >= position; });
    // Removing position 2 of 4 drops the entries from 2 up, then indexes the old 3 and 4 as 2 and
    // 3. Without the erase, emplace would keep the outdated positions.
    indexTagsFrom(position);
    ++m_shapeVersion;
}

void MappingTable::indexTagsFrom(std::int32_t position)
{
    for (std::int32_t k = position; k <= size(); ++k) {
        const ServerComponent* server = m_records[static_cast<size_t>(k - 1)].server;
        // emplace keeps an earlier position already holding the tag.
        if (server)
            m_positionByTag.emplace(server->tag(), k);
    }
}

MappingRecord& MappingTable::at(std::int32_t position)
{
    // Position 0 turns into a huge index, so the vector's at throws std::out_of_range.
    return m_records.at(static_cast<size_t>(position - 1));
}

const MappingRecord& MappingTable::at(std::int32_t position) const
{
    return m_records.at(static_cast<size_t>(position - 1));
}

std::int32_t MappingTable::size() const
{
    return static_cast<std::int32_t>(m_records.size());
}

std::optional<std::int32_t> MappingTable::findByServerTag(const GbkText& tag) const
{
    const auto found = m_positionByTag.find(tag);
    if (found == m_positionByTag.end())
        return std::nullopt;
    return found->second;
}

GbkText MappingTable::newServerTag(std::int32_t number)
{
    std::int64_t tag = number;
    // With 1, 2 and 5 given, asking for 4 yields 4, but asking for 2 yields 6.
    if (m_tagsGiven.count(tag))
        tag = *m_tagsGiven.rbegin() + 1;
    m_tagsGiven.insert(tag);
    return textFromInt(tag);
}
