#include "app/program_tray.h"

#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/status_faces.h"
#include "app/window_message_box.h"
#include "commands/config_file_messages.h"

#include <QMessageBox>

namespace {

void showFailure(const QString& text)
{
    QMessageBox* box = makeMessageBox(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

QString reasonText(int error)
{
    return toQString(fileFailureReason(error, FileAccess::Write));
}

} // namespace

ProgramTray::ProgramTray(
    MainWindow& window, DesktopSettingsFile& settings, LoginAutostart autostart, std::function<bool()> trayAvailable)
    : m_window(window)
    , m_settings(settings)
    , m_autostart(std::move(autostart))
    , m_trayAvailable(std::move(trayAvailable))
{
    m_menu.setObjectName(uiText("托盘菜单"));
    m_windowAction = m_menu.addAction(uiText("隐藏窗口"));
    connect(m_windowAction, &QAction::triggered, this, &ProgramTray::toggleWindow);
    m_menu.addSeparator();
    m_keepInTray = m_menu.addAction(uiText("关闭窗口时保留在托盘"));
    m_keepInTray->setCheckable(true);
    m_keepInTray->setChecked(m_settings.settings().keepInTray);
    connect(m_keepInTray, &QAction::triggered, this, &ProgramTray::setKeepInTray);
    m_startAtLogin = m_menu.addAction(uiText("登录时启动"));
    m_startAtLogin->setCheckable(true);
    // The entry is what the desktop reads at login: the check shows whether
    // it is there, whoever made or removed it.
    m_startAtLogin->setChecked(m_autostart.entryExists());
    m_startAtLogin->setEnabled(!m_autostart.entryPath().empty());
    connect(m_startAtLogin, &QAction::triggered, this, &ProgramTray::setStartAtLogin);
    m_menu.addSeparator();
    m_quit = m_menu.addAction(uiText("退出"));
    connect(m_quit, &QAction::triggered, &m_window, &MainWindow::endProgram);
    connect(&m_menu, &QMenu::aboutToShow, this, &ProgramTray::updateWindowActionText);

    m_icon.setIcon(statusIcon(StatusMapped));
    m_icon.setToolTip(trayToolTip({}));
    m_icon.setContextMenu(&m_menu);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            toggleWindow();
    });
    followTray();
}

bool ProgramTray::startsHidden(bool askedHidden) const
{
    return askedHidden && m_icon.isVisible();
}

bool ProgramTray::closeHides() const
{
    return m_settings.settings().keepInTray && m_icon.isVisible() && m_trayAvailable();
}

void ProgramTray::refresh(const TraySummary& summary)
{
    const MappingStatus face = trayFace(summary);
    if (face != m_face) {
        m_icon.setIcon(statusIcon(face));
        m_face = face;
    }
    const QString tip = trayToolTip(summary);
    if (m_icon.toolTip() != tip)
        m_icon.setToolTip(tip);
    followTray();
    // Nothing else could bring a hidden window back.
    if (!m_icon.isVisible() && !m_window.isVisible() && !m_window.wasClosed())
        showWindow();
}

void ProgramTray::followTray()
{
    const bool available = m_trayAvailable();
    if (available && !m_icon.isVisible()) {
        m_icon.show();
    } else if (!available && m_icon.isVisible()) {
        // Hidden, so that a tray that comes back gets the icon anew.
        m_icon.hide();
    }
    updateWindowActionText();
}

void ProgramTray::toggleWindow()
{
    if (m_window.isVisible() && !m_window.isMinimized())
        m_window.hide();
    else
        showWindow();
    updateWindowActionText();
}

void ProgramTray::showWindow()
{
    if (m_window.isMinimized())
        m_window.showNormal();
    else
        m_window.show();
    m_window.raise();
    m_window.activateWindow();
}

void ProgramTray::updateWindowActionText()
{
    const bool shown = m_window.isVisible() && !m_window.isMinimized();
    m_windowAction->setText(uiText(shown ? "隐藏窗口" : "显示窗口"));
}

void ProgramTray::setKeepInTray(bool on)
{
    DesktopSettings settings = m_settings.settings();
    settings.keepInTray = on;
    if (!saveSettings(settings))
        m_keepInTray->setChecked(!on);
}

void ProgramTray::setStartAtLogin(bool on)
{
    const int error = on ? m_autostart.makeEntry() : m_autostart.removeEntry();
    if (error != 0) {
        showFailure(uiText(on ? "无法设置登录时启动：无法写入%1（%2）。" : "无法取消登录时启动：无法删除%1（%2）。")
                        .arg(QString::fromLocal8Bit(m_autostart.entryPath().c_str()), reasonText(error)));
        m_startAtLogin->setChecked(m_autostart.entryExists());
        return;
    }
    m_startAtLogin->setChecked(on);
    DesktopSettings settings = m_settings.settings();
    settings.startAtLogin = on;
    saveSettings(settings);
}

bool ProgramTray::saveSettings(const DesktopSettings& settings)
{
    const int error = m_settings.save(settings);
    if (error == 0)
        return true;
    showFailure(uiText("无法保存设置文件%1（%2），这次修改没有生效。")
                    .arg(QString::fromLocal8Bit(m_settings.path().c_str()), reasonText(error)));
    return false;
}
