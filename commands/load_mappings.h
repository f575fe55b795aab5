#pragma once

#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/gbk_text.h"

// Fills the table and the list from the configuration file. For now it only
// empties both; reading the file comes with the profile layer.
void loadMappings(const GbkText& configFilePath, MappingTable& table, MappingList& list);
