#include "commands/load_mappings.h"

#include "commands/mapping_rows.h"
#include "relay/listener_control.h"
#include "store/config_file.h"
#include "store/profile_file.h"

void loadMappings(
    const GbkText& configFilePath, MappingTable& table, MappingList& list, ServerComponent& templateServer)
{
    list.deleteAllRows();
    table.clear();
    const std::vector<MappingSettings> mappings = readMappingSettings(ProfileFile::load(configFilePath));
    std::int32_t number = 0;
    for (const MappingSettings& settings : mappings) {
        ++number;
        const std::int32_t position = appendMapping(table, list, templateServer, settings, number);
        if (table.at(position).startsAutomatically())
            probeAndListen(table, list, position);
        else
            list.setRowStatus(position - 1, StatusNotStarted);
    }
}
