// Tests on a real X server (Xvfb, started by scripts/test.sh) with a real
// XEmbed tray (trayer), and on screens smaller than the window. On the
// offscreen platform, where the other tests run, they skip.

#include "app/desktop_settings.h"
#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/program_tray.h"
#include "net/probe_connect.h"
#include "support/gbk_text.h"
#include "testing/loopback_address.h"
#include "testing/test_folder.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

bool onRealDisplay()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

constexpr const char* kNeedsADisplay = "runs on a real X server: scripts/test.sh runs it under Xvfb";

// A tray host of the desktop's kind, started for the test and ended by it.
class TrayHost {
public:
    bool start()
    {
        const QString trayer = QStandardPaths::findExecutable("trayer");
        if (trayer.isEmpty())
            return false;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(trayer, { "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24" });
        return m_process.waitForStarted(10000)
            && QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(10000);
    }
    ~TrayHost() { stop(); }

private:
    QProcess m_process;
};

// The icon goes into a real tray, its menu acts, closing with the setting on
// hides the window, and a tray that goes away while the window is hidden
// gives the window back.
TEST(RealDesktopTest, theIconSitsInARealTrayAndTheWindowComesBackWhenTheTrayGoes)
{
    if (!onRealDisplay())
        GTEST_SKIP() << kNeedsADisplay;
    TrayHost host;
    ASSERT_TRUE(host.start()) << "trayer is not installed or offers no tray (scripts/setup-deps.sh installs it)";

    TestFolder folder;
    DesktopSettingsFile settings(folder.path("desktop-settings.conf"));
    MainWindow window;
    ProgramTray tray(window, settings, LoginAutostart(folder.path("config"), "/usr/bin/portmap"));
    window.setCloseHides([&tray] { return tray.closeHides(); });
    ASSERT_TRUE(tray.icon().isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tray.icon().geometry().isEmpty(); }, 10000))
        << "the icon never docked in the tray";
    EXPECT_TRUE(tray.startsHidden(true));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    tray.windowAction().trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    tray.windowAction().trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    tray.keepInTrayAction().trigger();
    ASSERT_TRUE(tray.closeHides());
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.wasClosed());

    host.stop();
    ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    tray.refresh({});
    EXPECT_TRUE(window.isVisible()) << "the window stayed hidden with no tray to bring it back";
    EXPECT_FALSE(tray.closeHides());
}

// The windows of the X server, with their names and sizes.
QString windowTree()
{
    QProcess xwininfo;
    xwininfo.start("xwininfo", { "-root", "-tree" });
    if (!xwininfo.waitForFinished(10000))
        return {};
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

// Whether one of the program's windows (class "portmap") is icon-sized.
bool hasTrayIconSizedWindow(const QString& tree)
{
    static const QRegularExpression window(QStringLiteral("\\(\"portmap\" \"portmap\"\\)\\s+(\\d+)x(\\d+)"));
    for (QRegularExpressionMatchIterator it = window.globalMatch(tree); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1).toInt() <= 64 && match.captured(2).toInt() <= 64)
            return true;
    }
    return false;
}

// The program as a login start runs it: "--hidden" with a tray there, it
// shows no window, only its icon in the tray, and relays all the same; a
// termination signal still ends it with exit code 0.
TEST(RealDesktopTest, aHiddenStartShowsOnlyTheTrayIconAndRelays)
{
    if (!onRealDisplay())
        GTEST_SKIP() << kNeedsADisplay;
    TrayHost host;
    ASSERT_TRUE(host.start()) << "trayer is not installed or offers no tray (scripts/setup-deps.sh installs it)";
    ASSERT_FALSE(QStandardPaths::findExecutable("xwininfo").isEmpty())
        << "x11-utils is not installed (scripts/setup-deps.sh installs it)";

    TestFolder folder;
    const QString program = QString::fromStdString(folder.path("portmap"));
    ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(PORTMAP_BINARY), program));
    const std::uint16_t port = unusedLoopbackPort();
    writeWholeFile(folder.path("PortMap.ini"),
        gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=") + std::to_string(port)
            + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=托盘\r\n自动启动1=真\r\n"));
    writeWholeFile(folder.path("desktop-settings.conf"), desktopSettingsText({ true, true }));

    QProcess process;
    process.start(program, { "--hidden" });
    ASSERT_TRUE(process.waitForStarted(10000));
    const auto listening = [port] { return probeConnect("127.0.0.1", port, std::chrono::milliseconds(500)); };
    ASSERT_TRUE(QTest::qWaitFor(listening, 10000)) << process.readAllStandardError().toStdString();
    // The icon docks as a small window of the program's inside the tray's.
    EXPECT_TRUE(QTest::qWaitFor([] { return hasTrayIconSizedWindow(windowTree()); }, 10000))
        << windowTree().toStdString();
    EXPECT_FALSE(windowTree().contains(uiText("Quorvia端口映射工具"))) << windowTree().toStdString();

    ASSERT_EQ(process.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_FALSE(listening());
}

// On a screen smaller than the window (800 x 600, or 1280 x 1024 at a scale
// factor of 2, as scripts/test.sh runs it) the window's frame is on the
// screen and every control can be scrolled into view.
TEST(RealDesktopTest, onASmallScreenEveryControlIsInReach)
{
    if (!onRealDisplay())
        GTEST_SKIP() << kNeedsADisplay;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (screen.width() >= MainWindow::kClientWidth + 50 && screen.height() >= MainWindow::kClientHeight + 50)
        GTEST_SKIP() << "the screen (" << screen.width() << " x " << screen.height() << ") holds the whole window";

    MainWindow window;
    window.centreOnScreen();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(screen.contains(window.frameGeometry()))
        << "frame " << window.frameGeometry().width() << " x " << window.frameGeometry().height() << " at "
        << window.frameGeometry().x() << "," << window.frameGeometry().y();

    auto* scroller = window.findChild<QScrollArea*>(uiText("滚动区"));
    ASSERT_NE(scroller, nullptr);
    const QList<QWidget*> controls = window.canvas().findChildren<QWidget*>();
    int checked = 0;
    for (QWidget* control : controls) {
        if (control->objectName().isEmpty() || !control->isVisibleTo(&window))
            continue;
        SCOPED_TRACE(control->objectName().toStdString());
        scroller->ensureWidgetVisible(control, 0, 0);
        QCoreApplication::processEvents();
        const QRect viewport(scroller->viewport()->mapTo(&window, QPoint(0, 0)), scroller->viewport()->size());
        const QRect shown(control->mapTo(&window, QPoint(0, 0)), control->size());
        if (shown.width() <= viewport.width() && shown.height() <= viewport.height())
            EXPECT_TRUE(viewport.contains(shown));
        else
            EXPECT_TRUE(viewport.intersects(shown));
        ++checked;
    }
    EXPECT_GE(checked, 26) << "every control of the window";
}

} // namespace
