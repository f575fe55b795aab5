#pragma once

#include "app/app_context.h"
#include "app/connections_window.h"
#include "app/failure_tips.h"
#include "app/main_window.h"
#include "app/statistics_refresh.h"
#include "relay/mapping_connections.h"
#include "relay/relay_loops.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

// The relay of the running program on its socket loops, and the
// once-a-second refresh of the counters. Made before the window and attached
// to it right after, before any mapping is loaded. It must outlive the
// window: the mappings' servers hand their listeners back to it as they go.
class ProgramRelay {
public:
    // The loops' writes of columns 6, 7, 8 and 11 wait this long for more
    // changes to write together.
    static constexpr std::chrono::milliseconds kColumnWriteDelay { 20 };

    // `relayThreads` socket loops, each on a thread of its own; names are
    // looked up by `resolver`.
    ProgramRelay(AppContext& context, std::size_t relayThreads, NameResolver& resolver = NameResolver::processWide());
    ~ProgramRelay();
    ProgramRelay(const ProgramRelay&) = delete;
    ProgramRelay& operator=(const ProgramRelay&) = delete;

    // Starts the loops; the mappings' servers, copies of the template server
    // "服务器2", hand their listeners to them.
    void attach(MainWindow& window);

    // The window's commands with the statistics refresh as the timer's, and
    // "查看连接".
    WindowCommands withRefresh(WindowCommands commands);
    // "查看连接": opens the connections window of the selected mapping, or
    // brings its open one to the front. No selected row: nothing.
    void showConnections();
    // The connections window open for the mapping at `position`, if any.
    ConnectionsWindow* connectionsWindow(std::int32_t position) const;
    // Called by Delete right before the mapping leaves the table.
    std::function<void(std::int32_t position)> connectionCloser();
    // Called by Modify once the record holds the new settings.
    std::function<void(std::int32_t position)> changeNotice();

    RelayLoops* loops() { return m_loops.get(); }

private:
    AppContext& m_context;
    std::size_t m_relayThreads;
    NameResolver& m_resolver;
    // Receives the loops' requests on the window's thread; outlives them.
    std::unique_ptr<QObject> m_anchor;
    std::unique_ptr<RelayLoops> m_loops;
    std::unique_ptr<StatisticsRefresh> m_refresh;
    std::unique_ptr<FailureTips> m_tips;
    std::unique_ptr<MappingConnections> m_connections;
    MainWindow* m_window = nullptr;
    // By the mapping's own server; a window that closed is null here.
    std::unordered_map<const ServerComponent*, QPointer<ConnectionsWindow>> m_connectionWindows;
};
