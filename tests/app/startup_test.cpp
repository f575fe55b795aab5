#include "app/app_context.h"
#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/startup.h"
#include "app/window_command_set.h"
#include "support/pending_events.h"
#include "testing/loopback_listener.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

TEST(StartupTest, initGlobalsMakesEveryProcessWideObjectEmpty)
{
    AppContext context = initGlobals();
    ASSERT_TRUE(context.mappingTable);
    EXPECT_TRUE(context.threadHelper);
    EXPECT_TRUE(context.digestRoutines);
    EXPECT_TRUE(context.conversionRoutines);
    EXPECT_EQ(context.mappingTable->size(), 0);
    EXPECT_TRUE(context.configFilePath.empty());

    releaseGlobals(context);
    EXPECT_FALSE(context.mappingTable);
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

// The message box a failing start-up shows, answered with its OK; empty when
// none showed within the time.
class StartupFailureBoxWatch {
public:
    StartupFailureBoxWatch()
    {
        m_poll.setInterval(20);
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            m_caption = box->windowTitle();
            m_text = box->text();
            m_buttons = static_cast<int>(box->buttons().size());
            box->button(QMessageBox::Ok)->click();
        });
        m_poll.start();
    }

    QString m_caption;
    QString m_text;
    int m_buttons = 0;

private:
    QTimer m_poll;
};

TEST(StartupTest, aStartupFailureGoesToStandardErrorAndToAMessageBoxWithADisplay)
{
    const StartupFailure failure("the folder of the program no longer exists (/x)", "程序所在的文件夹已经不存在了。");
    {
        StartupFailureBoxWatch watch;
        ::testing::internal::CaptureStderr();
        reportStartupFailure(failure, FailureNotice::StandardErrorAndMessageBox);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("portmap: cannot start: the folder of the program no longer exists"), std::string::npos)
            << said;
        EXPECT_EQ(watch.m_caption, uiText("信息："));
        EXPECT_EQ(watch.m_buttons, 1);
        EXPECT_TRUE(watch.m_text.contains(uiText("程序所在的文件夹已经不存在了。"))) << watch.m_text.toStdString();
        EXPECT_TRUE(watch.m_text.contains("/x")) << watch.m_text.toStdString();
    }
    {
        StartupFailureBoxWatch watch;
        ::testing::internal::CaptureStderr();
        reportStartupFailure(failure, FailureNotice::StandardError);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot start"), std::string::npos);
        EXPECT_TRUE(watch.m_caption.isEmpty()) << "no box without a display";
    }
    // The test platform shows nothing to anyone.
    EXPECT_FALSE(displayAvailable());
}

// With no descriptor left for the socket layer's epoll or timer descriptor,
// start-up ends with a message and exit code 1 instead of an uncaught
// exception; the exit routine does not run, since nothing has started.
TEST(StartupTest, descriptorsThatCannotBeMadeEndStartUpWithAMessage)
{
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
        AppContext context = initGlobals();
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
        // Standard error only: a box would paint, and Qt spreads painting over
        // threads that each take a descriptor (the box itself is tested above).
        const int code = runProgram(context, FailureNotice::StandardError);
        for (int fd : taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1);
        EXPECT_NE(said.find("portmap: cannot start"), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // releaseGlobals did not run: the process-wide objects are all there.
        EXPECT_TRUE(
            context.mappingTable && context.threadHelper && context.digestRoutines && context.conversionRoutines);
        releaseGlobals(context);
    }
}

// A mapping started automatically whose probe waits out its connect keeps
// the window from showing for three seconds; the first tick then fills the
// counters as soon as the event loop runs, not a second later.
TEST(StartupTest, theFirstTickAfterASlowStartUpShowsAtOnce)
{
    const DeadTarget silent;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.filePath("PortMap.ini").toStdString();
    std::ofstream(path, std::ios::binary)
        << gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=")
            + std::to_string(silent.port())
            + gbk("\r\n输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=慢\r\n自动启动1=真\r\n同IP限制1=\r\n");

    // Start-up as runProgram makes it.
    installPendingEventsPump();
    AppContext context = initGlobals();
    {
        ProgramRelay relay(context, 2);
        MainWindow window;
        relay.attach(window);
        QElapsedTimer startUp;
        startUp.start();
        onMainWindowCreated(context, window, path);
        EXPECT_GE(startUp.elapsed(), 2500) << "the probe did not wait";
        WindowCommandSet commands(context, window, relay.connectionCloser());
        window.setCommands(relay.withRefresh(commands.windowCommands()));

        MappingListWidget& list = window.mappingList();
        ASSERT_EQ(list.rowCount(), 1);
        const auto shown
            = [&] { return list.topLevelItem(0)->text(9) == "0kb" && list.topLevelItem(0)->text(6) == "0"; };
        // Well before the timer's next tick, a second after the overdue one.
        EXPECT_TRUE(QTest::qWaitFor(shown, 300));
        commands.finish();
    }
    releaseGlobals(context);
    setPendingEventsPump({});
}

} // namespace
