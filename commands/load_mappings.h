#pragma once

#include "store/config_file.h"
#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/gbk_text.h"
#include "support/message_sink.h"

class ServerComponent;

// Start-up, on the event thread before the window shows: empties the list and
// the table and fills both from the configuration file, parsed once. Every
// mapping gets a server copied from `templateServer`, tagged with its number;
// one marked to start automatically is probed and, when its port is free,
// listening before this returns; the others show StatusNotStarted. A missing
// file loads nothing. The selection is left alone.
//
// A file that is there but cannot be read loads nothing, and one holding
// more than kMaxMappingCount mappings loads the first kMaxMappingCount: both
// are kept as they are for the rest of the run, which `messages` tells the
// user, and the answer tells the commands.
ConfigFileState loadMappings(const GbkText& configFilePath, MappingTable& table, MappingList& list,
    ServerComponent& templateServer, MessageSink& messages);
