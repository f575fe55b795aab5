#include "store/atomic_file.h"
#include "testing/forked_child.h"
#include "testing/test_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

// Everything under the folder, for the child that works in it.
std::vector<std::string> allPaths(const TestFolder& folder)
{
    std::vector<std::string> paths { folder.path() };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
        paths.push_back(entry.path().string());
    return paths;
}

// Sets or clears the immutable flag; false where the disk or our
// capabilities do not allow it.
bool setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A file with no write bit is kept even for root, who could write it.
TEST(AtomicFileTest, aFileWithoutWriteBitsIsNeverReplaced)
{
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    writeWholeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(replaceFileAtomically(path, "new").error, EACCES);
    EXPECT_EQ(readWholeFile(path), "old");
    EXPECT_EQ(folder.entries(), std::set<std::string> { "PortMap.ini" });
}

TEST(AtomicFileTest, aFileOrFolderTheUserMayNotWriteIsNeverReplaced)
{
    TestFolder folder;
    std::filesystem::create_directory(folder.path("locked"));
    writeWholeFile(folder.path("locked/PortMap.ini"), "old");
    writeWholeFile(folder.path("theirs.ini"), "old");
    const std::vector<std::string> paths = allPaths(folder);
    runAsUnprivilegedUser(paths, [&] {
        // Writable by its mode for the owner only, and the owner is not us.
        ASSERT_EQ(::chmod(folder.path("locked").c_str(), 0555), 0);
        EXPECT_EQ(replaceFileAtomically(folder.path("locked/PortMap.ini"), "new").error, EACCES);
        EXPECT_EQ(readWholeFile(folder.path("locked/PortMap.ini")), "old");
        EXPECT_EQ(TestFolder::entriesOf(folder.path("locked")), std::set<std::string> { "PortMap.ini" });
    });
    ASSERT_EQ(::chmod(folder.path("locked").c_str(), 0755), 0);
    // The file belongs to root now, mode 0644: the folder lets us make a
    // temporary file, the file itself may not be written.
    ASSERT_EQ(::lchown(folder.path("theirs.ini").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.path("theirs.ini").c_str(), 0644), 0);
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root to set up";
    runAsUnprivilegedUser({}, [&] {
        EXPECT_EQ(replaceFileAtomically(folder.path("theirs.ini"), "new").error, EACCES);
        EXPECT_EQ(readWholeFile(folder.path("theirs.ini")), "old");
        EXPECT_EQ(TestFolder::entriesOf(folder.path()), (std::set<std::string> { "locked", "theirs.ini" }));
    });
}

TEST(AtomicFileTest, anImmutableFileIsNeverReplaced)
{
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    writeWholeFile(path, "old");
    if (!setImmutable(path, true))
        GTEST_SKIP() << "the immutable flag cannot be set here (needs root and a disk that has it)";
    EXPECT_EQ(replaceFileAtomically(path, "new").error, EPERM);
    EXPECT_EQ(readWholeFile(path), "old");
    EXPECT_EQ(folder.entries(), std::set<std::string> { "PortMap.ini" });
    EXPECT_TRUE(setImmutable(path, false));
}

TEST(AtomicFileTest, aMissingFolderIsMadeForTheUserAloneOneLevelOnly)
{
    TestFolder folder;
    ASSERT_TRUE(replaceFileAtomically(folder.path("portmap/PortMap.ini"), "new"));
    EXPECT_EQ(readWholeFile(folder.path("portmap/PortMap.ini")), "new");
    EXPECT_EQ(std::filesystem::status(folder.path("portmap")).permissions(), std::filesystem::perms::owner_all);

    EXPECT_EQ(replaceFileAtomically(folder.path("a/b/PortMap.ini"), "new").error, ENOENT);
    EXPECT_EQ(folder.entries(), std::set<std::string> { "portmap" });
}

// A folder made for a save that then fails is taken away again.
TEST(AtomicFileTest, aFailedSaveRemovesTheFolderItMade)
{
    TestFolder folder;
    const std::string path = folder.path("made/PortMap.ini");
    runWithFileSizeLimit(16, [&] { EXPECT_EQ(replaceFileAtomically(path, std::string(1000, 'x')).error, EFBIG); });
    EXPECT_TRUE(folder.entries().empty());
}

// Links are followed to the file they name, relative to their own folder;
// that file is replaced in its folder and every link stays a link.
TEST(AtomicFileTest, aChainOfLinksIsFollowedAndKept)
{
    TestFolder folder;
    std::filesystem::create_directories(folder.path("real/data"));
    writeWholeFile(folder.path("real/data/PortMap.ini"), "old");
    ASSERT_EQ(::symlink("data/PortMap.ini", folder.path("real/inner").c_str()), 0);
    ASSERT_EQ(::symlink("real/inner", folder.path("PortMap.ini").c_str()), 0);

    ASSERT_TRUE(replaceFileAtomically(folder.path("PortMap.ini"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("PortMap.ini")));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("real/inner")));
    EXPECT_EQ(readWholeFile(folder.path("real/data/PortMap.ini")), "new");
    EXPECT_EQ(TestFolder::entriesOf(folder.path("real/data")), std::set<std::string> { "PortMap.ini" });
    EXPECT_EQ(folder.entries(), (std::set<std::string> { "PortMap.ini", "real" }));

    // A link to a file not made yet makes it there.
    ASSERT_EQ(::symlink("real/data/new.ini", folder.path("dangling").c_str()), 0);
    ASSERT_TRUE(replaceFileAtomically(folder.path("dangling"), "made"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("dangling")));
    EXPECT_EQ(readWholeFile(folder.path("real/data/new.ini")), "made");

    ASSERT_EQ(::symlink("loop", folder.path("loop").c_str()), 0);
    EXPECT_EQ(replaceFileAtomically(folder.path("loop"), "x").error, ELOOP);
}

// Temporary files of killed saves go at the next save that succeeds; one of
// a save still running in another process, other people's files and
// whatever a failed save finds stay.
TEST(AtomicFileTest, leftoversOfKilledSavesAreRemovedByTheNextSave)
{
    TestFolder folder;
    const std::string path = folder.path("PortMap.ini");
    writeWholeFile(path, "old");

    // A process id that is surely free now: a child that has ended.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string dead = ".PortMap.ini.tmp-" + std::to_string(ended) + "-7";
    const std::string ours = ".PortMap.ini.tmp-" + std::to_string(::getpid()) + "-999999";
    const std::string running = ".PortMap.ini.tmp-1-3"; // process 1 always runs
    const std::set<std::string> kept { "PortMap.ini", running, ".PortMap.ini.tmp-x-1", ".other.ini.tmp-1-1",
        "PortMap.ini.tmp-2-2", ".PortMap.ini.tmp-12-" };
    for (const std::string& name : kept)
        if (name != "PortMap.ini")
            writeWholeFile(folder.path(name), "temporary");
    writeWholeFile(folder.path(dead), "temporary");
    writeWholeFile(folder.path(ours), "temporary");

    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_FALSE(replaceFileAtomically(path, "new"));
    EXPECT_TRUE(std::filesystem::exists(folder.path(dead))) << "a failed save changes nothing";

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(replaceFileAtomically(path, "new"));
    EXPECT_EQ(folder.entries(), kept);
    EXPECT_EQ(readWholeFile(path), "new");
}

} // namespace
