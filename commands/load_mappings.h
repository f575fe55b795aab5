#pragma once

#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/gbk_text.h"

class ServerComponent;

// Start-up, on the event thread before the window shows: empties the list and
// the table and fills both from the configuration file, parsed once. Every
// mapping gets a server copied from `templateServer`, tagged with its number;
// one marked to start automatically is probed and, when its port is free,
// listening before this returns; the others show StatusNotStarted. A missing
// or unreadable file loads nothing. The selection is left alone.
void loadMappings(
    const GbkText& configFilePath, MappingTable& table, MappingList& list, ServerComponent& templateServer);
