/*
 * Ties the mapping commands to the window through adapters for its thread, messages and editor
 * fields, and hands them out as callbacks. Shutdown goes through finish, which closes the workers
 * and then waits for them while still delivering queued calls.
 */
#include "app/window_command_set.h"

#include "app/mapping_list_widget.h"

#include <QCoreApplication>
#include <QEvent>

// The command object is built last, from the adapters before it, and so is destroyed first.
WindowCommandSet::WindowCommandSet(
    AppContext& context, MainWindow& window, std::function<void(std::int32_t position)> closeMappingConnections)
    : m_eventThread(&window)
    , m_messages(&window)
    , m_editor(window)
    , m_commands(CommandContext {
          .table = *context.mappingTable,
          .list = window.mappingList(),
          .editor = m_editor,
          .messages = m_messages,
          .eventThread = m_eventThread,
          .threads = *context.threadHelper,
          .templateServer = window.templateServer(),
          .configFilePath = context.configFilePath,
          .configFileState = context.configFileState,
          .closeMappingConnections = std::move(closeMappingConnections),
      })
{
}

WindowCommandSet::~WindowCommandSet()
{
    // Runs while the members still exist, as a running worker may be using them.
    finish();
}

// Each callback captures this set, so none may be called after it is destroyed.
WindowCommands WindowCommandSet::windowCommands()
{
    WindowCommands commands;
    commands.startMapping = [this] { m_commands.startMapping(); };
    commands.stopMapping = [this] { m_commands.stopMapping(); };
    commands.selectToEdit = [this] { m_commands.selectToEdit(); };
    commands.deleteMapping = [this] { m_commands.deleteMapping(); };
    commands.addMapping = [this] { m_commands.addMapping(); };
    commands.modifyMapping = [this] { m_commands.modifyMapping(); };
    return commands;
}

void WindowCommandSet::finish()
{
    CommandWorkers& workers = m_commands.workers();
    // Closing must come before the wait, so that calls delivered during it are refused.
    workers.close();
    // A worker waiting for the event thread waits for a queued call: deliver
    // those (they are refused now) until every worker has ended.
    workers.waitForAll([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); });
}
