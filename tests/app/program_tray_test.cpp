#include "open_messages.h"

#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_tray.h"
#include "app/status_faces.h"
#include "testing/forked_child.h"
#include "testing/test_folder.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace {

// The tray on the offscreen platform, with a tray present or not as the test
// says: the real icon and menu, the real window.
class ProgramTrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_settings = std::make_unique<DesktopSettingsFile>(m_folder.path("desktop-settings.conf"));
        m_window.setCloseHides([this] { return m_tray && m_tray->closeHides(); });
    }
    void TearDown() override
    {
        m_tray.reset();
        closeMessages();
    }

    ProgramTray& makeTray()
    {
        m_tray = std::make_unique<ProgramTray>(m_window, *m_settings,
            LoginAutostart(m_folder.path("config"), "/usr/bin/portmap"), [this] { return m_trayThere; });
        return *m_tray;
    }

    TestFolder m_folder;
    MainWindow m_window;
    std::unique_ptr<DesktopSettingsFile> m_settings;
    bool m_trayThere = true;
    std::unique_ptr<ProgramTray> m_tray;
};

TEST_F(ProgramTrayTest, theMenuHoldsItsFourItemsAndTheSettingsStartOff)
{
    ProgramTray& tray = makeTray();
    QStringList texts;
    for (QAction* action : tray.menu().actions())
        if (!action->isSeparator())
            texts << action->text();
    EXPECT_EQ(texts,
        (QStringList { uiText("显示窗口"), uiText("关闭窗口时保留在托盘"), uiText("登录时启动"), uiText("退出") }));
    EXPECT_TRUE(tray.keepInTrayAction().isCheckable());
    EXPECT_FALSE(tray.keepInTrayAction().isChecked());
    EXPECT_TRUE(tray.startAtLoginAction().isCheckable());
    EXPECT_FALSE(tray.startAtLoginAction().isChecked());
    EXPECT_EQ(tray.icon().contextMenu(), &tray.menu());
    EXPECT_TRUE(tray.icon().isVisible());
    EXPECT_FALSE(tray.closeHides()) << "off by default: closing ends the program";
    EXPECT_TRUE(m_folder.entries().empty()) << "nothing is written until a setting changes";
}

TEST_F(ProgramTrayTest, theWindowItemShowsAndHidesTheWindow)
{
    ProgramTray& tray = makeTray();
    m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    emit tray.menu().aboutToShow();
    EXPECT_EQ(tray.windowAction().text(), uiText("隐藏窗口"));
    tray.windowAction().trigger();
    EXPECT_FALSE(m_window.isVisible());
    EXPECT_EQ(tray.windowAction().text(), uiText("显示窗口"));
    tray.windowAction().trigger();
    EXPECT_TRUE(m_window.isVisible());
    emit tray.icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m_window.isVisible());
    EXPECT_FALSE(m_window.wasClosed());
}

// With 关闭窗口时保留在托盘 on, closing hides the window (Esc too) and the
// program goes on; the setting is saved in its own file and read back at the
// next start; 退出 still ends the program.
TEST_F(ProgramTrayTest, keepingInTheTrayMakesEveryCloseHideTheWindow)
{
    ProgramTray& tray = makeTray();
    int ended = 0;
    QObject::connect(&m_window, &MainWindow::closed, [&ended] { ++ended; });
    tray.keepInTrayAction().trigger();
    EXPECT_TRUE(tray.keepInTrayAction().isChecked());
    EXPECT_TRUE(tray.closeHides());
    EXPECT_EQ(parseDesktopSettings(readWholeFile(m_settings->path())), (DesktopSettings { true, false }));

    m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    m_window.close();
    EXPECT_FALSE(m_window.isVisible());
    m_window.show();
    QTest::keyClick(&m_window.remarkEdit(), Qt::Key_Escape);
    EXPECT_FALSE(m_window.isVisible());
    EXPECT_EQ(ended, 0);

    m_tray.reset();
    m_settings = std::make_unique<DesktopSettingsFile>(m_settings->path());
    ProgramTray& again = makeTray();
    EXPECT_TRUE(again.keepInTrayAction().isChecked());
    again.quitAction().trigger();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(m_window.wasClosed());
}

// Without a tray nothing changes: no icon, every close ends the program,
// "--hidden" is ignored; a tray that goes away while the window is hidden
// gives the window back.
TEST_F(ProgramTrayTest, withoutATrayTheWindowIsTheProgramsHome)
{
    ASSERT_EQ(m_settings->save({ true, false }), 0);
    m_trayThere = false;
    ProgramTray& tray = makeTray();
    EXPECT_FALSE(tray.icon().isVisible());
    EXPECT_FALSE(tray.closeHides());
    EXPECT_FALSE(tray.startsHidden(true));

    m_trayThere = true;
    tray.refresh({});
    EXPECT_TRUE(tray.icon().isVisible()) << "a tray that comes later gets the icon";
    EXPECT_TRUE(tray.startsHidden(true));
    EXPECT_FALSE(tray.startsHidden(false));
    m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    m_window.close();
    ASSERT_FALSE(m_window.isVisible());

    m_trayThere = false;
    tray.refresh({});
    EXPECT_FALSE(tray.icon().isVisible());
    EXPECT_TRUE(m_window.isVisible());
    EXPECT_FALSE(tray.closeHides());
}

TEST_F(ProgramTrayTest, loginStartMakesAndRemovesTheAutostartEntry)
{
    ProgramTray& tray = makeTray();
    const std::string entry = m_folder.path("config/autostart/portmap.desktop");
    tray.startAtLoginAction().trigger();
    EXPECT_TRUE(tray.startAtLoginAction().isChecked());
    EXPECT_NE(readWholeFile(entry).find("--hidden"), std::string::npos);
    EXPECT_TRUE(m_settings->settings().startAtLogin);
    tray.startAtLoginAction().trigger();
    EXPECT_FALSE(tray.startAtLoginAction().isChecked());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(m_settings->settings().startAtLogin);
    EXPECT_TRUE(openMessages().isEmpty());
}

// An autostart folder that cannot be written: a message names the entry,
// and the check stays off.
TEST_F(ProgramTrayTest, anAutostartFolderThatCannotBeWrittenSaysSoAndStaysOff)
{
    ASSERT_EQ(::mkdir(m_folder.path("config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m_folder.path("config/autostart").c_str(), 0555), 0);
    runAsUnprivilegedUser({ m_folder.path(), m_folder.path("config"), m_folder.path("config/autostart") }, [&] {
        ProgramTray& tray = makeTray();
        tray.startAtLoginAction().trigger();
        EXPECT_FALSE(tray.startAtLoginAction().isChecked());
        const QStringList messages = openMessages();
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(
            messages.first().contains(QString::fromStdString(m_folder.path("config/autostart/portmap.desktop"))))
            << messages.first().toStdString();
        EXPECT_TRUE(messages.first().contains(uiText("没有写入权限"))) << messages.first().toStdString();
        EXPECT_FALSE(m_settings->settings().startAtLogin);
    });
}

TEST_F(ProgramTrayTest, theIconShowsTheFaceAndTheCountsOfTheMappings)
{
    ProgramTray& tray = makeTray();
    tray.refresh({ 3, 0, 12 });
    EXPECT_EQ(tray.icon().icon().pixmap(16, 15).toImage(), statusIcon(StatusMapped).pixmap(16, 15).toImage());
    EXPECT_TRUE(tray.icon().toolTip().contains(uiText("3个映射正在监听"))) << tray.icon().toolTip().toStdString();
    EXPECT_TRUE(tray.icon().toolTip().contains(uiText("12个连接正在转发")));
    tray.refresh({ 2, 1, 0 });
    EXPECT_EQ(tray.icon().icon().pixmap(16, 15).toImage(), statusIcon(StatusPortConflict).pixmap(16, 15).toImage());
    EXPECT_TRUE(tray.icon().toolTip().contains(uiText("1个映射端口冲突")));
}

TEST(TraySummaryTest, countsTheListeningRowsTheConflictsAndTheConnections)
{
    MainWindow window;
    MappingTable table;
    MappingListWidget& list = window.mappingList();
    const MappingStatus statuses[] = { StatusMapped, StatusPortConflict, StatusNotStarted, StatusMapped, StatusNone };
    std::int32_t connections = 0;
    for (const MappingStatus status : statuses) {
        MappingRecord record;
        record.currentConnections = ++connections;
        table.append(record);
        const std::int32_t row = list.insertRow(gbk("x"));
        if (status != StatusNone)
            list.setRowStatus(row, status);
    }
    const TraySummary summary = traySummary(table, list);
    EXPECT_EQ(summary.listening, 2);
    EXPECT_EQ(summary.conflicts, 1);
    EXPECT_EQ(summary.connections, 1 + 2 + 3 + 4 + 5);
    EXPECT_EQ(trayFace(summary), StatusPortConflict);
    EXPECT_EQ(trayFace({ 2, 0, 0 }), StatusMapped);
}

} // namespace
