#include "app/program_relay.h"

#include "app/mapping_list_widget.h"

#include <QMetaObject>
#include <QTimer>

ProgramRelay::ProgramRelay(AppContext& context, std::size_t relayThreads, NameResolver& resolver)
    : m_context(context)
    , m_relayThreads(relayThreads)
    , m_resolver(resolver)
    , m_anchor(std::make_unique<QObject>())
{
}

ProgramRelay::~ProgramRelay()
{
    // Its windows go with the main window, normally before this; any left
    // go now, before what they show.
    for (auto& [front, window] : m_connectionWindows)
        delete window.data();
    m_connections.reset();
    // The loops end before the anchor they post to.
    m_tips.reset();
    m_refresh.reset();
    m_loops.reset();
}

void ProgramRelay::attach(MainWindow& window)
{
    QObject* anchor = m_anchor.get();
    auto postToWindow = [anchor](std::function<void()> task) {
        // Queued from a loop's thread; on the window's thread the write then
        // waits a moment for the changes that follow.
        QMetaObject::invokeMethod(
            anchor, [anchor, task = std::move(task)] { QTimer::singleShot(kColumnWriteDelay, anchor, task); },
            Qt::QueuedConnection);
    };
    m_loops = std::make_unique<RelayLoops>(*m_context.mappingTable, window.mappingList(), m_relayThreads,
        std::move(postToWindow), kSplicePipeLimit, m_resolver);
    window.templateServer().setListenerSpread(m_loops->listenerSpread());
    m_refresh = std::make_unique<StatisticsRefresh>(*m_context.mappingTable, window.mappingList());
    m_tips = std::make_unique<FailureTips>(*m_context.mappingTable, window.mappingList(), *m_loops);
    window.mappingList().setExtraTips([tips = m_tips.get()](int row, int column) { return tips->tipFor(row, column); });
    // Its answers are shown as soon as they are all in.
    m_connections = std::make_unique<MappingConnections>(*m_loops, [anchor](std::function<void()> task) {
        QMetaObject::invokeMethod(anchor, std::move(task), Qt::QueuedConnection);
    });
    m_window = &window;
}

void ProgramRelay::showConnections()
{
    if (!m_window || !m_connections)
        return;
    const std::int32_t row = m_window->mappingList().selectedRow();
    if (row < 0 || row >= m_context.mappingTable->size())
        return;
    const ServerComponent* front = m_context.mappingTable->at(row + 1).server;
    if (front == nullptr)
        return;
    QPointer<ConnectionsWindow>& open = m_connectionWindows[front];
    if (!open)
        open = new ConnectionsWindow(*m_context.mappingTable, *m_loops, *m_connections, *front, m_window);
    open->show();
    open->raise();
    open->activateWindow();
}

ConnectionsWindow* ProgramRelay::connectionsWindow(std::int32_t position) const
{
    if (position < 1 || position > m_context.mappingTable->size())
        return nullptr;
    const auto found = m_connectionWindows.find(m_context.mappingTable->at(position).server);
    return found == m_connectionWindows.end() ? nullptr : found->second.data();
}

WindowCommands ProgramRelay::withRefresh(WindowCommands commands)
{
    commands.refreshStatistics = [this] {
        if (!m_refresh)
            return;
        m_loops->updateCounters();
        m_refresh->refreshStatistics();
    };
    commands.showConnections = [this] { showConnections(); };
    return commands;
}

std::function<void(std::int32_t position)> ProgramRelay::connectionCloser()
{
    return [this](std::int32_t position) {
        // The mapping goes: so does the window of its connections.
        if (ConnectionsWindow* window = connectionsWindow(position)) {
            m_connectionWindows.erase(window->mapping());
            window->close();
        }
        if (m_loops)
            m_loops->closeMappingConnections(position);
    };
}

std::function<void(std::int32_t position)> ProgramRelay::changeNotice()
{
    return [this](std::int32_t position) {
        if (m_loops)
            m_loops->mappingChanged(position);
    };
}
