#pragma once

#include "app/desktop_settings.h"
#include "app/login_autostart.h"
#include "app/tray_summary.h"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

class MainWindow;
class QAction;

// The tray icon, where the desktop has a tray (a StatusNotifier host or an
// XEmbed tray): the face and tooltip of the mappings, and a menu to show or
// hide the window, keep the program in the tray when the window closes,
// start it at login, and quit. Without a tray it shows nothing and every
// close of the window ends the program as before.
class ProgramTray final : public QObject {
    Q_OBJECT
public:
    // `trayAvailable` answers whether the desktop offers a tray now; it is
    // asked again at every refresh, as a tray may come and go.
    ProgramTray(MainWindow& window, DesktopSettingsFile& settings, LoginAutostart autostart,
        std::function<bool()> trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable);

    // Whether the window is to stay hidden at start ("--hidden"): only when
    // there is a tray to bring it back from.
    bool startsHidden(bool askedHidden) const;
    // Whether a close of the window hides it: the setting is on and the icon
    // is in a tray.
    bool closeHides() const;

    // Once a second: the face and the tooltip; the icon follows the tray as
    // it comes and goes, and a window hidden when the tray went away is shown.
    void refresh(const TraySummary& summary);

    QSystemTrayIcon& icon() { return m_icon; }
    QMenu& menu() { return m_menu; }
    QAction& windowAction() { return *m_windowAction; }
    QAction& keepInTrayAction() { return *m_keepInTray; }
    QAction& startAtLoginAction() { return *m_startAtLogin; }
    QAction& quitAction() { return *m_quit; }

private:
    void followTray();
    void toggleWindow();
    void showWindow();
    void setKeepInTray(bool on);
    void setStartAtLogin(bool on);
    // Saves the settings; a failure says so and answers false.
    bool saveSettings(const DesktopSettings& settings);
    void updateWindowActionText();

    MainWindow& m_window;
    DesktopSettingsFile& m_settings;
    LoginAutostart m_autostart;
    std::function<bool()> m_trayAvailable;
    QSystemTrayIcon m_icon;
    MappingStatus m_face = StatusMapped; // the face the icon shows
    QMenu m_menu;
    QAction* m_windowAction = nullptr;
    QAction* m_keepInTray = nullptr;
    QAction* m_startAtLogin = nullptr;
    QAction* m_quit = nullptr;
};
