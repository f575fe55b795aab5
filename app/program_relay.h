#pragma once

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/statistics_refresh.h"
#include "relay/connection_relay.h"

#include <cstdint>
#include <functional>
#include <memory>

// The relay of the running program and the once-a-second refresh of its
// counters. Made before the window, whose templates take the relay's
// handlers at construction, and attached to the window right after it,
// before any mapping is loaded. It must outlive the window.
class ProgramRelay {
public:
    explicit ProgramRelay(AppContext& context);

    SocketHandlers socketHandlers();
    // Turns on half-close mode for the template server "服务器2" and the
    // template client "客户2" (their copies take it), and gives the relay the
    // list and the template client.
    void attach(MainWindow& window);

    // The window's commands with the statistics refresh as the timer's.
    WindowCommands withRefresh(WindowCommands commands);
    // Called by Delete right before the mapping leaves the table.
    std::function<void(std::int32_t position)> connectionCloser();

private:
    AppContext& m_context;
    ConnectionRelay m_relay;
    std::unique_ptr<StatisticsRefresh> m_refresh;
};
