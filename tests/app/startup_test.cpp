#include "app/app_context.h"
#include "app/main_window.h"
#include "app/startup.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(StartupTest, initGlobalsMakesEveryProcessWideObjectEmpty)
{
    AppContext context = initGlobals();
    ASSERT_TRUE(context.mappingTable);
    ASSERT_TRUE(context.relayLinks);
    EXPECT_TRUE(context.threadHelper);
    EXPECT_TRUE(context.digestRoutines);
    EXPECT_TRUE(context.conversionRoutines);
    EXPECT_EQ(context.mappingTable->size(), 0);
    EXPECT_EQ(context.relayLinks->size(), 0);
    EXPECT_TRUE(context.configFilePath.empty());

    releaseGlobals(context);
    EXPECT_FALSE(context.mappingTable);
    EXPECT_FALSE(context.relayLinks);
    EXPECT_FALSE(context.threadHelper);
    EXPECT_FALSE(context.digestRoutines);
    EXPECT_FALSE(context.conversionRoutines);
    EXPECT_TRUE(context.configFilePath.empty());
    releaseGlobals(context); // a second release finds nothing left to release
}

TEST(StartupTest, configurationFileLivesBesideTheProgram)
{
    AppContext context = initGlobals();
    {
        MainWindow window;
        onMainWindowCreated(context, window);
        const std::filesystem::path expected
            = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "PortMap.ini";
        EXPECT_EQ(context.configFilePath, expected.string());
        EXPECT_FALSE(window.bannerLabel().text().isEmpty());
    }
    releaseGlobals(context);
}

} // namespace

#include "app/gui_thread_state.h"
#include "support/thread_helper.h"

#include <QLineEdit>
#include <QTest>

#include <thread>
#include <unistd.h>

namespace {

TEST(GuiThreadStateTest, theEventThreadReportsItsActiveWindowAndFocus)
{
    GuiThreadState state;
    MainWindow window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.remarkEdit().setFocus();
    QCoreApplication::processEvents();

    ThreadHelper threads;
    GuiThreadInfo info {};
    info.cbSize = sizeof info;
    ASSERT_TRUE(threads.guiThreadInfo(static_cast<std::uint32_t>(::gettid()), info));
    EXPECT_EQ(info.hwndActive, reinterpret_cast<WindowHandle>(&window));
    EXPECT_EQ(info.hwndFocus, reinterpret_cast<WindowHandle>(&window.remarkEdit()));

    // Any other thread is no GUI thread.
    std::uint32_t otherId = 0;
    std::thread([&otherId] { otherId = static_cast<std::uint32_t>(::gettid()); }).join();
    GuiThreadInfo other {};
    other.cbSize = sizeof other;
    EXPECT_FALSE(threads.guiThreadInfo(otherId, other));
}

} // namespace
