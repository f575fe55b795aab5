#include "app/login_autostart.h"
#include "testing/forked_child.h"
#include "testing/test_folder.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

// What desktop-file-validate says of a file: nothing, for a valid one.
std::string validationOf(const std::string& path)
{
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (validator.isEmpty())
        return "desktop-file-utils is not installed (scripts/setup-deps.sh installs it)";
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(validator, { QString::fromStdString(path) });
    if (!process.waitForFinished(30000))
        return "desktop-file-validate did not finish";
    const std::string said = process.readAll().toStdString();
    return process.exitCode() == 0 ? said : "exit code " + std::to_string(process.exitCode()) + ": " + said;
}

TEST(LoginAutostartTest, theEntryIsMadeValidAndRemoved)
{
    TestFolder home;
    const std::string configHome = home.path(".config"); // a new account: not there yet
    const LoginAutostart autostart(configHome, "/opt/port map/bin/portmap");
    EXPECT_EQ(autostart.entryPath(), configHome + "/autostart/portmap.desktop");
    EXPECT_FALSE(autostart.entryExists());

    ASSERT_EQ(autostart.makeEntry(), 0);
    EXPECT_TRUE(autostart.entryExists());
    EXPECT_EQ(validationOf(autostart.entryPath()), "");
    const std::string entry = readWholeFile(autostart.entryPath());
    EXPECT_NE(entry.find("Exec=\"/opt/port map/bin/portmap\" --hidden\n"), std::string::npos) << entry;
    struct stat status { };
    ASSERT_EQ(::stat(configHome.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    EXPECT_EQ(autostart.removeEntry(), 0);
    EXPECT_FALSE(autostart.entryExists());
    EXPECT_EQ(autostart.removeEntry(), 0) << "nothing left to remove is no error";
}

TEST(LoginAutostartTest, theProgramIsQuotedAsTheEntryFormatAsks)
{
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        { "/usr/bin/portmap", R"(Exec="/usr/bin/portmap" --hidden)" },
        { "/a b/portmap", R"(Exec="/a b/portmap" --hidden)" },
        { "/a$b/port\"map", R"(Exec="/a\\$b/port\\"map" --hidden)" },
        { "/a\\b/`x`", R"(Exec="/a\\\\b/\\`x\\`" --hidden)" },
        { "/100%/portmap", R"(Exec="/100%%/portmap" --hidden)" },
    };
    for (const auto& c : cases) {
        const std::string text = autostartEntryText(c.program);
        EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << c.program << "\n" << text;
    }
    TestFolder home;
    for (const auto& c : cases) {
        const LoginAutostart autostart(home.path(), c.program);
        ASSERT_EQ(autostart.makeEntry(), 0);
        EXPECT_EQ(validationOf(autostart.entryPath()), "") << c.program;
    }
}

TEST(LoginAutostartTest, aFolderThatCannotBeWrittenOrNoHomeMakesNoEntry)
{
    const LoginAutostart homeless(std::nullopt, "/usr/bin/portmap");
    EXPECT_TRUE(homeless.entryPath().empty());
    EXPECT_EQ(homeless.makeEntry(), ENOENT);
    EXPECT_FALSE(homeless.entryExists());
    EXPECT_EQ(homeless.removeEntry(), 0);

    TestFolder home;
    ASSERT_EQ(::mkdir(home.path("autostart").c_str(), 0555), 0);
    runAsUnprivilegedUser({ home.path(), home.path("autostart") }, [&] {
        const LoginAutostart autostart(home.path(), "/usr/bin/portmap");
        EXPECT_EQ(autostart.makeEntry(), EACCES);
        EXPECT_FALSE(autostart.entryExists());
    });
    EXPECT_TRUE(TestFolder::entriesOf(home.path("autostart")).empty());
}

} // namespace
