#include "app/program_relay.h"

#include "app/mapping_list_widget.h"

ProgramRelay::ProgramRelay(AppContext& context)
    : m_context(context)
    , m_relay(*context.mappingTable, *context.relayLinks)
{
}

SocketHandlers ProgramRelay::socketHandlers()
{
    return SocketHandlers { m_relay.serverHandlers(), m_relay.clientHandlers() };
}

void ProgramRelay::attach(MainWindow& window)
{
    window.templateServer().setHalfClose(true);
    window.templateClient().setHalfClose(true);
    m_relay.attach(window.mappingList(), window.templateClient());
    m_refresh = std::make_unique<StatisticsRefresh>(*m_context.mappingTable, window.mappingList());
}

WindowCommands ProgramRelay::withRefresh(WindowCommands commands)
{
    commands.refreshStatistics = [this] {
        if (m_refresh)
            m_refresh->refreshStatistics();
    };
    return commands;
}

std::function<void(std::int32_t position)> ProgramRelay::connectionCloser()
{
    return [this](std::int32_t position) { m_relay.closeMappingConnections(position); };
}
