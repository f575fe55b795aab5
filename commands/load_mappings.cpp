/*
 * Rebuilds the table and the list from the configuration file and starts the mappings marked
 * automatic. Records and rows are appended together, so position n in the table is row n - 1 in
 * the list.
 */
#include "commands/load_mappings.h"

#include "commands/config_file_messages.h"
#include "commands/mapping_rows.h"
#include "relay/listener_control.h"
#include "store/profile_file.h"

ConfigFileState loadMappings(const GbkText& configFilePath, MappingTable& table, MappingList& list,
    ServerComponent& templateServer, MessageSink& messages)
{
    list.deleteAllRows();
    table.clear();
    int readError = 0;
    const ProfileFile file = ProfileFile::load(configFilePath, readError);
    ConfigFileState state;
    // A read error decides first; the stored count is looked at only for a file that was read.
    if (readError != 0)
        state.keptBecause = unreadableFileReason(readError);
    else if (const std::int32_t stored = storedMappingCount(file); stored > kMaxMappingCount)
        state.keptBecause = fileBeyondBoundReason(stored);

    const std::vector<MappingSettings> mappings = readMappingSettings(file);
    std::int32_t number = 0;
    for (const MappingSettings& settings : mappings) {
        ++number;
        const std::int32_t position = appendMapping(table, list, templateServer, settings, number);
        if (table.at(position).startsAutomatically())
            probeAndListen(table, list, position);
        else
            list.setRowStatus(position - 1, StatusNotStarted);
    }
    // Told after the loop, when the mappings that could be loaded are already listed and started.
    if (state.kept())
        messages.showMessage(fileKeptMessage(state.keptBecause));
    return state;
}
