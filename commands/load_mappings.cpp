#include "commands/load_mappings.h"

void loadMappings(const GbkText& configFilePath, MappingTable& table, MappingList& list)
{
    (void)configFilePath;
    list.deleteAllRows();
    table.clear();
}
