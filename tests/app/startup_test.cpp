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
        const std::filesystem::path expected = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "PortMap.ini";
        EXPECT_EQ(context.configFilePath, expected.string());
        EXPECT_FALSE(window.bannerLabel().text().isEmpty());
    }
    releaseGlobals(context);
}

} // namespace
