#pragma once

#include "commands/editor_fields.h"
#include "store/config_file.h"
#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/event_thread.h"
#include "support/gbk_text.h"
#include "support/message_sink.h"
#include "support/thread_helper.h"

#include <cstdint>
#include <functional>

class ServerComponent;

// What the editor and listener commands work on. Everything referred to
// must outlive the commands.
struct CommandContext {
    MappingTable& table;
    MappingList& list;
    EditorFields& editor;
    MessageSink& messages;
    EventThread& eventThread;
    const ThreadHelper& threads;
    ServerComponent& templateServer; // "服务器2"
    GbkText configFilePath;
    // What the start-up load found: a file kept as it is is never saved.
    ConfigFileState configFileState;
    // Closes the relayed connections of the mapping at `position` and frees
    // their links; Delete calls it after stopping the mapping's listener and
    // before removing the mapping, so later links can move down with it.
    std::function<void(std::int32_t position)> closeMappingConnections;
};
