#pragma once

#include "app/table_dump.h"
#include "net/socket_components.h"

#include <QMargins>
#include <QWidget>

#include <functional>
#include <memory>

class MappingListWidget;
class WindowCanvas;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSocketNotifier;
class QTimer;

// What the window's menu items, buttons, the list's double click and the
// timer reach. Unset commands do nothing.
struct WindowCommands {
    std::function<void()> startMapping;
    std::function<void()> stopMapping;
    std::function<void()> selectToEdit;
    std::function<void()> deleteMapping;
    // "查看连接": the connections of the selected mapping, in a window of
    // their own.
    std::function<void()> showConnections;
    std::function<void()> addMapping;
    std::function<void()> modifyMapping;
    std::function<void()> refreshStatistics;
};

// The program's one window: the mapping list, the editor panel, the legend,
// the banner, and the invisible timer and socket components it owns.
class MainWindow final : public QWidget {
    Q_OBJECT
public:
    // The outer size of the original frame less the borders and the caption
    // that the window manager now draws.
    static constexpr int kClientWidth = 879;
    static constexpr int kClientHeight = 515;
    // The window may be made smaller than that, down to this; its content
    // scrolls then.
    static constexpr int kMinimumWidth = 320;
    static constexpr int kMinimumHeight = 200;
    // A window manager's frame as most draw it, assumed until the real one is known.
    static constexpr QMargins kAssumedFrame { 4, 30, 4, 4 };

    MainWindow();
    ~MainWindow() override;

    void setCommands(WindowCommands commands);
    // Moves the window to the centre of its screen, made smaller first where
    // the screen is: its frame, caption and close button stay on the screen.
    void centreOnScreen();

    // Asked at each close (close button, Esc, the window manager's Close):
    // true hides the window instead, and the program goes on. Unset: every
    // close ends the program.
    void setCloseHides(std::function<bool()> closeHides);
    // Closes the window for good, whatever setCloseHides says: the program ends.
    void endProgram();

    // The controls' parent, the window's size or larger.
    QWidget& canvas();

    MappingListWidget& mappingList() { return *m_list; }
    QMenuBar& menuBar() { return *m_menuBar; }
    QMenu& mappingMenu() { return *m_mappingMenu; }
    QLabel& bannerLabel() { return *m_banner; }
    QTimer& refreshTimer() { return *m_timer; }

    QLineEdit& inputAddressEdit() { return *m_inputAddress; }
    QLineEdit& inputPortEdit() { return *m_inputPort; }
    QLineEdit& outputAddressEdit() { return *m_outputAddress; }
    QLineEdit& outputPortEdit() { return *m_outputPort; }
    QLineEdit& remarkEdit() { return *m_remark; }
    QLineEdit& sameIpLimitEdit() { return *m_sameIpLimit; }
    QCheckBox& autoStartBox() { return *m_autoStart; }

    EventLoop& socketLoop() { return *m_loop; }
    ServerComponent& templateServer() { return *m_templateServer; } // "服务器2"

    // Opens "映射菜单" at a screen point (the pointer plus 3 pixels).
    void showMappingMenu(const QPoint& pointerOnScreen);
    // Opens "映射菜单" with its top-left corner at a screen point (the menu key).
    void openMappingMenuAt(const QPoint& topLeftOnScreen);

    // Closed at least once; also before it was ever shown (a termination
    // signal handled while start-up let pending events run).
    bool wasClosed() const { return m_wasClosed; }

signals:
    // The window has been closed (close button, Esc, a termination signal):
    // the program ends, even with a message box of its own still open.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildList();
    void buildEditor();
    void buildLegend();
    void buildBanner();
    void buildMenu();
    void buildComponents();
    void run(const std::function<void()>& command) const;
    void tick();

    WindowCommands m_commands;
    std::function<bool()> m_closeHides;
    bool m_ending = false;
    TableDump m_tableDump;
    bool m_wasClosed = false;
    bool m_tickMissed = false;

    WindowCanvas* m_canvas = nullptr;
    MappingListWidget* m_list = nullptr;
    QMenuBar* m_menuBar = nullptr;
    QMenu* m_mappingMenu = nullptr;
    QLabel* m_banner = nullptr;
    QTimer* m_timer = nullptr;
    QLineEdit* m_inputAddress = nullptr;
    QLineEdit* m_inputPort = nullptr;
    QLineEdit* m_outputAddress = nullptr;
    QLineEdit* m_outputPort = nullptr;
    QLineEdit* m_remark = nullptr;
    QLineEdit* m_sameIpLimit = nullptr;
    QCheckBox* m_autoStart = nullptr;

    // The loop outlives every component on it: declared first, destroyed last.
    std::unique_ptr<EventLoop> m_loop;
    std::unique_ptr<ServerComponent> m_templateServer;
    QSocketNotifier* m_socketEvents = nullptr;
};
