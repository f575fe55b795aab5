#include "app/config_location.h"
#include "store/atomic_file.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Where PortMap.ini lives for each kind of program folder and environment.
TEST(ConfigLocationTest, theFileStaysBesideTheProgramUnlessItsFolderIsReadOnlyAndHasNone)
{
    const std::optional<std::string> none;
    const struct {
        const char* folder;
        bool holdsFile;
        bool writable;
        std::optional<std::string> xdgConfigHome;
        std::optional<std::string> home;
        const char* path;
        bool installed = false;
    } cases[] = {
        { "a writable folder", false, true, "/home/u/.cfg", "/home/u", "/opt/pm/PortMap.ini" },
        { "a writable folder with its file", true, true, none, "/home/u", "/opt/pm/PortMap.ini" },
        { "a read-only folder with its own file", true, false, "/home/u/.cfg", "/home/u", "/opt/pm/PortMap.ini" },
        { "a read-only folder without one", false, false, "/home/u/.cfg", "/home/u",
            "/home/u/.cfg/portmap/PortMap.ini" },
        { "XDG_CONFIG_HOME unset", false, false, none, "/home/u", "/home/u/.config/portmap/PortMap.ini" },
        { "slashes at the ends", false, false, "/home/u/.cfg//", "/home/u/", "/home/u/.cfg/portmap/PortMap.ini" },
        { "a home of /", false, false, none, "/", "/.config/portmap/PortMap.ini" },
        { "no home known either", false, false, none, none, "/opt/pm/PortMap.ini" },
        // An installed copy is the system's, whoever may write its folder
        // (root may) and whatever it holds.
        { "installed, for root", false, true, none, "/root", "/root/.config/portmap/PortMap.ini", true },
        { "installed, a file beside it", true, true, "/home/u/.cfg", "/home/u", "/home/u/.cfg/portmap/PortMap.ini",
            true },
        { "installed, read-only", false, false, none, "/home/u", "/home/u/.config/portmap/PortMap.ini", true },
        { "installed, no home known", true, true, none, none, "/nonexistent/.config/portmap/PortMap.ini", true },
    };
    for (const auto& c : cases) {
        ConfigLocationFacts facts;
        facts.programDirectory = "/opt/pm";
        facts.programDirectoryHoldsFile = c.holdsFile;
        facts.programDirectoryWritable = c.writable;
        facts.xdgConfigHome = c.xdgConfigHome;
        facts.home = c.home;
        facts.installedCopy = c.installed;
        EXPECT_EQ(configFilePathFrom(facts), c.path) << c.folder;
    }
}

// Gives each test an empty sandbox folder and saves the two environment variables that decide the
// path. The variables belong to the whole process, so without the restoring in TearDown one test's
// values would reach the next.
class ConfigLocationFactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sandbox.isValid());
        // QTemporaryDir makes its folder for the owner alone. The mode is widened to 0755 so that
        // the unprivileged child in writableForAnOrdinaryUser can look inside it.
        m_folder = m_sandbox.path().toStdString();
        ::chmod(m_folder.c_str(), 0755);
        for (const char* name : { "XDG_CONFIG_HOME", "HOME" }) {
            const char* value = std::getenv(name);
            // getenv's pointer may go stale once setenv runs, so the text is copied. A variable
            // that was unset is kept as nullopt, apart from one set to an empty text.
            m_saved.push_back({ name, value ? std::optional<std::string>(value) : std::nullopt });
        }
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // Writable again, so that the sandbox can go.
        ::chmod(m_folder.c_str(), 0755);
    }

    // Whether the folder is writable as a user without privileges would
    // find: as root, asked in a child that has dropped them.
    static std::optional<bool> writableForAnOrdinaryUser(const std::string& folder)
    {
        // Without root the process is itself an ordinary user, and its own answer will do.
        if (::geteuid() != 0)
            return configLocationFacts(folder).programDirectoryWritable;
        const pid_t child = ::fork();
        // The drop happens in a child because a process that gives up root this way cannot take it
        // back, and the later tests need the parent unchanged.
        if (child == 0) {
            // The group goes first: after setuid the process would no longer have the right to
            // change it. Status 2 reports a failed drop, apart from the answers 0 (not writable)
            // and 1 (writable).
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            ::_exit(configLocationFacts(folder).programDirectoryWritable ? 1 : 0);
        }
        int status = 0;
        // A failed fork, a child ended by a signal and status 2 all give nullopt, so that the
        // caller can tell "could not ask" from "not writable".
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
            return std::nullopt;
        return WEXITSTATUS(status) == 1;
    }

    QTemporaryDir m_sandbox;
    std::filesystem::path m_folder;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The install leaves a marker in its data folder; a folder without one (a
// build, a copy unpacked anywhere) is no installed copy.
TEST_F(ConfigLocationFactsTest, anInstalledCopyIsKnownByTheMarkerTheInstallLeaves)
{
    const std::filesystem::path bin = m_folder / "bin";
    std::filesystem::create_directories(bin);
    EXPECT_FALSE(configLocationFacts(bin.string()).installedCopy);
    const std::filesystem::path marker = installMarkerPath(bin.string());
    EXPECT_EQ(std::filesystem::weakly_canonical(marker),
        std::filesystem::weakly_canonical(m_folder / "share/portmap/installed-copy"));
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << "installed\n";
    EXPECT_TRUE(configLocationFacts(bin.string()).installedCopy);
}

TEST_F(ConfigLocationFactsTest, aWritableFolderAndItsOwnFileAreFound)
{
    ConfigLocationFacts facts = configLocationFacts(m_folder.string());
    EXPECT_EQ(facts.programDirectory, m_folder.string());
    EXPECT_TRUE(facts.programDirectoryWritable);
    EXPECT_FALSE(facts.programDirectoryHoldsFile);
    EXPECT_EQ(configFilePathFrom(facts), (m_folder / "PortMap.ini").string());

    // Any kind of PortMap.ini is the user's own, even a link to nothing.
    std::filesystem::create_symlink(m_folder / "nowhere", m_folder / "PortMap.ini");
    // The link's target does not exist, so a check that followed the link would miss it.
    EXPECT_TRUE(configLocationFacts(m_folder.string()).programDirectoryHoldsFile);
}

TEST_F(ConfigLocationFactsTest, aReadOnlyFolderWithoutItsFileSendsTheFileToTheUsersConfigurationFolder)
{
    ::chmod(m_folder.c_str(), 0555);
    // Asked while the mode is still 0555, and kept for the rest of the test, which uses the same
    // answer each time it reads the facts.
    const std::optional<bool> writable = writableForAnOrdinaryUser(m_folder.string());
    ASSERT_TRUE(writable.has_value()) << "could not ask as an ordinary user";
    EXPECT_FALSE(*writable);

    ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
    ::setenv("HOME", "/home/u", 1);
    ConfigLocationFacts facts = configLocationFacts(m_folder.string());
    // Root may write whatever the mode says, so the facts read by a test run as root could call
    // the folder writable. The ordinary user's answer takes that field's place.
    facts.programDirectoryWritable = *writable;
    EXPECT_EQ(configFilePathFrom(facts), "/home/u/.cfg/portmap/PortMap.ini");

    // Unset, or relative (no base by the XDG rules): the home's .config.
    for (const char* xdg : { static_cast<const char*>(nullptr), "", "relative/cfg" }) {
        // The null pointer stands for "unset" and must not reach setenv, which needs a text.
        if (xdg)
            ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        // Read again on each pass, as the facts hold the environment as it was when they were
        // taken.
        facts = configLocationFacts(m_folder.string());
        facts.programDirectoryWritable = *writable;
        EXPECT_FALSE(facts.xdgConfigHome.has_value()) << (xdg ? xdg : "unset");
        EXPECT_EQ(configFilePathFrom(facts), "/home/u/.config/portmap/PortMap.ini") << (xdg ? xdg : "unset");
    }

    // With its own file the read-only folder keeps it.
    ::chmod(m_folder.c_str(), 0755);
    // The folder is writable just for this line, since an ordinary user could not create the file
    // under 0555. The temporary stream closes the file at the end of the statement.
    std::ofstream(m_folder / "PortMap.ini") << "[映射数量]\r\n";
    ::chmod(m_folder.c_str(), 0555);
    facts = configLocationFacts(m_folder.string());
    facts.programDirectoryWritable = *writable;
    EXPECT_TRUE(facts.programDirectoryHoldsFile);
    EXPECT_EQ(configFilePathFrom(facts), (m_folder / "PortMap.ini").string());
}

// The folder under the user's configuration folder does not exist before the
// first save, which makes it, for the user alone.
TEST_F(ConfigLocationFactsTest, theFirstSaveMakesTheFolderUnderTheConfigurationFolder)
{
    // Filled by hand, so the result depends neither on the real /usr/bin nor on the environment.
    ConfigLocationFacts facts;
    facts.programDirectory = "/usr/bin";
    facts.xdgConfigHome = m_folder.string();
    const std::string path = configFilePathFrom(facts);
    ASSERT_EQ(path, (m_folder / "portmap" / "PortMap.ini").string());
    // Makes sure that the folder found after the save was made by the save.
    ASSERT_FALSE(std::filesystem::exists(m_folder / "portmap"));

    ASSERT_TRUE(replaceFileAtomically(path, "[映射数量]\r\n映射总数=0\r\n").ok());
    struct stat folder { };
    ASSERT_EQ(::stat((m_folder / "portmap").c_str(), &folder), 0);
    // st_mode also carries the file type; the mask leaves the permission bits, and 0700 gives
    // group and others nothing.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// A new account may have no configuration folder at all: start-up makes it,
// for the user alone, so that the first save can make the program's folder.
TEST_F(ConfigLocationFactsTest, aMissingConfigurationFolderIsMadeBeforeTheFirstSave)
{
    std::filesystem::create_directory(m_folder / "home");
    ConfigLocationFacts facts;
    facts.programDirectory = "/usr/bin";
    // With no xdgConfigHome in the facts the path falls back to .config under this home, which
    // exists but is empty.
    facts.home = (m_folder / "home").string();
    const std::string path = configFilePathFrom(facts);
    ASSERT_EQ(path, (m_folder / "home" / ".config" / "portmap" / "PortMap.ini").string());

    makeUserConfigFolder(facts);
    struct stat folder { };
    // Looked at before any save, so .config can only come from makeUserConfigFolder.
    ASSERT_EQ(::stat((m_folder / "home" / ".config").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_TRUE(replaceFileAtomically(path, "[映射数量]\r\n映射总数=0\r\n").ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    // Beside a writable program folder nothing is made.
    facts.programDirectory = m_folder.string();
    facts.programDirectoryWritable = true;
    // This home does not exist either, so anything made for it by mistake would show up as a new
    // "other" folder.
    facts.home = (m_folder / "other").string();
    makeUserConfigFolder(facts);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "other"));
}

} // namespace
