#include "app/desktop_settings.h"
#include "testing/forked_child.h"
#include "testing/test_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

// A literal's bytes, zero bytes inside included.
template <std::size_t size> std::string withZeros(const char (&literal)[size])
{
    return std::string(literal, size - 1);
}

TEST(DesktopSettingsTest, linesAreReadAndAnythingElseLeavesTheDefaults)
{
    const struct {
        const char* name;
        std::string text;
        DesktopSettings settings;
    } cases[] = {
        { "empty", "", {} },
        { "both on", "keepInTray=true\nstartAtLogin=true\n", { true, true } },
        { "blanks and CRLF", "  keepInTray = true \r\n", { true, false } },
        { "the last line wins", "keepInTray=true\nkeepInTray=false", { false, false } },
        { "other values", "keepInTray=yes\nstartAtLogin=1\n", {} },
        { "other keys and comments", "# note\n[section]\nkeepintray=true\nfoo=true\n", {} },
        { "binary garbage", withZeros("\0\xff\xfe=\n=true\n\x80keepInTray"), {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDesktopSettings(c.text), c.settings) << c.name;
    for (const DesktopSettings settings : { DesktopSettings {}, DesktopSettings { true, false },
             DesktopSettings { false, true }, DesktopSettings { true, true } })
        EXPECT_EQ(parseDesktopSettings(desktopSettingsText(settings)), settings);
}

TEST(DesktopSettingsTest, theFileLivesBesidePortMapIni)
{
    EXPECT_EQ(
        desktopSettingsPathFor("/home/u/.config/portmap/PortMap.ini"), "/home/u/.config/portmap/desktop-settings.conf");
    EXPECT_EQ(desktopSettingsPathFor("PortMap.ini"), "./desktop-settings.conf");
}

// A missing, garbled or unreadable file gives the defaults and is left as it
// is; only a change the user makes writes it.
TEST(DesktopSettingsTest, aFileThatMakesNoSenseIsKeptUntilASettingChanges)
{
    TestFolder folder;
    const std::string path = folder.path("desktop-settings.conf");
    {
        const DesktopSettingsFile missing(path);
        EXPECT_EQ(missing.settings(), DesktopSettings {});
        EXPECT_TRUE(folder.entries().empty());
    }
    const std::string garbage = withZeros("keepInTray=maybe\n\xff\xfe\0garbage");
    writeWholeFile(path, garbage);
    DesktopSettingsFile garbled(path);
    EXPECT_EQ(garbled.settings(), DesktopSettings {});
    EXPECT_EQ(readWholeFile(path), garbage);

    EXPECT_EQ(garbled.save({ true, false }), 0);
    EXPECT_EQ(garbled.settings(), (DesktopSettings { true, false }));
    EXPECT_EQ(DesktopSettingsFile(path).settings(), (DesktopSettings { true, false }));
    EXPECT_EQ(folder.entries(), std::set<std::string> { "desktop-settings.conf" });

    // Unreadable: root reads anything, so the reader is an ordinary user.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    runAsUnprivilegedUser({ folder.path(), path }, [&] {
        const DesktopSettingsFile unreadable(path);
        EXPECT_EQ(unreadable.settings(), DesktopSettings {});
    });
}

TEST(DesktopSettingsTest, aSaveMakesTheFolderForTheUserAloneAndAFailedOneKeepsTheSettings)
{
    TestFolder folder;
    DesktopSettingsFile file(folder.path("portmap/desktop-settings.conf"));
    ASSERT_EQ(file.save({ false, true }), 0);
    struct stat status { };
    ASSERT_EQ(::stat(folder.path("portmap").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    DesktopSettingsFile nowhere(folder.path("no/such/folder/desktop-settings.conf"));
    EXPECT_EQ(nowhere.save({ true, true }), ENOENT);
    EXPECT_EQ(nowhere.settings(), DesktopSettings {});
}

} // namespace
