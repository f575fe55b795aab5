#pragma once

#include "store/config_file.h"
#include "store/mapping_list.h"
#include "store/mapping_table.h"

#include <cstdint>

class ServerComponent;

// Makes mapping number `number` from its settings: a new server copied from
// the template, tagged by the table's rule and not listening, the record
// appended and its row inserted with columns 0 to 5. The row has no status
// yet. Answers the new position.
std::int32_t appendMapping(MappingTable& table, MappingList& list, ServerComponent& templateServer,
    const MappingSettings& settings, std::int32_t number);

// Columns 0 to 5 of `row` from the record's settings.
void showSettings(MappingList& list, std::int32_t row, const MappingRecord& record);
