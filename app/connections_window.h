#pragma once

#include "relay/mapping_connections.h"
#include "relay/mapping_share.h"

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class ConnectionsModel;
class MappingTable;
class QLabel;
class QPushButton;
class QTableView;
class RelayLoops;
class ServerComponent;

// "查看连接": the relayed connections of one mapping, in a window of its own
// beside the main one, refreshed every second while it is open. It follows
// its mapping by the mapping's own server, so a Modify shows in its title
// and a Delete closes it. "断开" closes the selected connections. It only
// shows: the gathering and the closing are MappingConnections'.
class ConnectionsWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshIntervalMs = 1000;

    // For the mapping whose own server is `front`; asks for its connections
    // at once. Closing it destroys it.
    ConnectionsWindow(const MappingTable& table, const RelayLoops& loops, MappingConnections& connections,
        const ServerComponent& front, QWidget* parent);
    ~ConnectionsWindow() override;

    const ServerComponent* mapping() const { return m_front; }

    QTableView& connectionList() { return *m_view; }
    ConnectionsModel& model() { return *m_model; }
    QPushButton& disconnectButton() { return *m_disconnect; }
    QLabel& statusLine() { return *m_status; }
    QTimer& refreshTimer() { return m_timer; }

    // Looks for its mapping (closing the window when it has gone) and asks
    // the loops for its connections; the answer shows when it comes.
    void refresh();
    // "断开": the selected connections close.
    void disconnectSelected();

signals:
    // An answer of the loops is on the screen.
    void refreshed();

private:
    std::int32_t mappingPosition() const;
    void showAnswer(std::vector<ConnectionView> connections);
    void showStatus();

    const MappingTable& m_table;
    const RelayLoops& m_loops;
    MappingConnections& m_connections;
    const ServerComponent* m_front;
    std::optional<LastConnectFailure> m_lastFailure;
    // An answer is on its way; a refresh meanwhile asks again once it came.
    bool m_waiting = false;
    bool m_askAgain = false;

    ConnectionsModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_disconnect = nullptr;
    QTimer m_timer;
};
