#pragma once

#include "store/mapping_list.h"
#include "store/mapping_settings.h"
#include "store/mapping_table.h"

#include <cstdint>
#include <optional>

class ServerComponent;

// Makes mapping number `number` from its settings: a new server copied from
// the template, tagged by the table's rule and not listening, the record
// appended and its row inserted with columns 0 to 5. The row has no status
// yet. Answers the new position.
std::int32_t appendMapping(MappingTable& table, MappingList& list, ServerComponent& templateServer,
    const MappingSettings& settings, std::int32_t number);

// Columns 0 to 5 of `row` from the record's settings.
void showSettings(MappingList& list, std::int32_t row, const MappingRecord& record);

// The table position of the selected row's mapping; nothing when no row is
// selected or the row has no mapping.
std::optional<std::int32_t> selectedPosition(const MappingList& list, const MappingTable& table);

// Where the mapping served by `server` stands now; nothing once it is gone.
std::optional<std::int32_t> positionOfServer(const MappingTable& table, const ServerComponent* server);
