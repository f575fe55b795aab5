#pragma once

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/qt_event_thread.h"
#include "app/window_editor_fields.h"
#include "app/window_message_box.h"
#include "commands/mapping_commands.h"

#include <cstdint>
#include <functional>

// The editor and listener commands over the window's widgets and the
// process-wide tables. Make it once the configuration path is known, after
// the window's creation handler; it must go before the window and the tables.
class WindowCommandSet {
public:
    WindowCommandSet(AppContext& context, MainWindow& window,
        std::function<void(std::int32_t position)> closeMappingConnections = {},
        std::function<void(std::int32_t position)> mappingChanged = {});
    // Finishes, if that has not been done yet.
    ~WindowCommandSet();
    WindowCommandSet(const WindowCommandSet&) = delete;
    WindowCommandSet& operator=(const WindowCommandSet&) = delete;

    // The commands of the window's event table; the statistics refresh is
    // not among them.
    WindowCommands windowCommands();
    MappingCommands& commands() { return m_commands; }

    // On the event thread once its loop has ended: refuses every further
    // worker step and waits for the running workers.
    void finish();

private:
    QtEventThread m_eventThread;
    WindowMessageBox m_messages;
    WindowEditorFields m_editor;
    MappingCommands m_commands;
};
