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
}

WindowCommands ProgramRelay::withRefresh(WindowCommands commands)
{
    commands.refreshStatistics = [this] {
        if (!m_refresh)
            return;
        m_loops->updateCounters();
        m_refresh->refreshStatistics();
    };
    return commands;
}

std::function<void(std::int32_t position)> ProgramRelay::connectionCloser()
{
    return [this](std::int32_t position) {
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
