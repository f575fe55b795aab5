#include "store/mapping_table.h"

#include "net/server_component.h"
#include "support/number_text.h"

bool MappingRecord::startsAutomatically() const
{
    return autoStart == textFromBool(true);
}

void MappingTable::clear()
{
    m_records.clear();
}

void MappingTable::append(const MappingRecord& record)
{
    m_records.push_back(record);
}

void MappingTable::removeAt(std::int32_t position)
{
    if (position < 1 || position > size())
        return;
    m_records.erase(m_records.begin() + (position - 1));
}

MappingRecord& MappingTable::at(std::int32_t position)
{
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
    for (size_t i = 0; i < m_records.size(); ++i) {
        const ServerComponent* server = m_records[i].server;
        if (server && server->tag() == tag)
            return static_cast<std::int32_t>(i + 1);
    }
    return std::nullopt;
}

GbkText MappingTable::newServerTag(std::int32_t number)
{
    std::int64_t tag = number;
    if (m_tagsGiven.count(tag))
        tag = *m_tagsGiven.rbegin() + 1;
    m_tagsGiven.insert(tag);
    return textFromInt(tag);
}
