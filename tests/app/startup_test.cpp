#include "app/app_context.h"
#include "app/main_window.h"
#include "app/startup.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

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

// The folder of the program is where PortMap.ini lives: without it the
// program cannot start, and says so.
TEST(StartupTest, aProgramFolderThatCannotBeFoundIsAStartupFailure)
{
    EXPECT_EQ(
        programDirectoryOf("/proc/self/exe"), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());

    std::string pattern = (std::filesystem::temp_directory_path() / "folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directory(folder / "gone");
    std::filesystem::create_symlink(folder / "gone" / "portmap", folder / "exe");
    std::filesystem::remove(folder / "gone");

    const struct {
        std::filesystem::path link;
        const char* says;
    } cases[] = {
        { folder / "no-such-link", "cannot be found" },
        { folder / "exe", "no longer exists" },
    };
    for (const auto& c : cases) {
        try {
            programDirectoryOf(c.link);
            ADD_FAILURE() << c.link << " gave a folder";
        } catch (const StartupFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
        }
    }
    std::filesystem::remove_all(folder);
}

// With no descriptor left for the socket layer's epoll or timer descriptor,
// start-up ends with a message and exit code 1 instead of an uncaught
// exception.
TEST(StartupTest, descriptorsThatCannotBeMadeEndStartUpWithAMessage)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers test memory through a pipe of their own: with no
    // descriptor left they report every object as invalid.
    GTEST_SKIP() << "needs descriptors the sanitizers would take";
#endif
    // Fonts and styles load before descriptors run out.
    {
        MainWindow warmUp;
    }

    const struct {
        int left;
        const char* says;
    } cases[] = { { 0, "epoll_create1" }, { 1, "timerfd" } };
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ::testing::internal::CaptureStderr();
        rlimit lowered = limit;
        lowered.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> taken;
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
            taken.push_back(fd);
        for (int i = 0; i < c.left && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        const int code = runProgram();
        for (int fd : taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        EXPECT_NE(said.find("portmap: cannot start"), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

} // namespace
