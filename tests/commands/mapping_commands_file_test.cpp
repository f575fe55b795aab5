#include "commands/config_file_messages.h"
#include "file_commands.h"
#include "store/atomic_file.h"
#include "store/profile_file.h"
#include "testing/forked_child.h"
#include "testing/loopback_address.h"
#include "testing/test_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// `count` mappings in the Windows layout: GBK, CRLF.
std::string profileOf(int count, int declared = -1)
{
    std::string text = gbk("[映射数量]\r\n映射总数=") + std::to_string(declared < 0 ? count : declared) + "\r\n"
        + gbk("[映射列表]\r\n");
    for (int n = 1; n <= count; ++n) {
        const std::string k = std::to_string(n);
        text += gbk("输入地址") + k + "=127.0.0.1\r\n" + gbk("输入端口") + k + "=" + std::to_string(1000 + n) + "\r\n"
            + gbk("输出地址") + k + "=127.0.0.1\r\n" + gbk("输出端口") + k + "=9\r\n" + gbk("映射备注") + k + "="
            + gbk("映射") + k + "\r\n" + gbk("同IP限制") + k + "=\r\n" + gbk("自动启动") + k + "=" + gbk("假") + "\r\n";
    }
    return text;
}

std::vector<GbkText> remarksOf(std::initializer_list<const char*> utf8)
{
    std::vector<GbkText> texts;
    for (int twice = 0; twice < 2; ++twice)
        for (const char* text : utf8)
            texts.push_back(gbk(text));
    return texts;
}

std::vector<std::string> allPaths(const TestFolder& folder)
{
    std::vector<std::string> paths { folder.path() };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
        paths.push_back(entry.path().string());
    return paths;
}

// Add, Modify and Delete, each refused by the file with `message`: none is
// applied, and the editor keeps what was typed.
void expectEveryCommandRefused(FileCommands& commands, const GbkText& message)
{
    const std::vector<GbkText> before = commands.remarks();
    const std::vector<std::int32_t> statuses { commands.m_list.getRowStatus(0), commands.m_list.getRowStatus(1) };
    commands.m_messages.clear();

    commands.add("2000", "新增");
    ASSERT_TRUE(commands.settle());
    if (commands.m_table.size() > 0) {
        commands.modify(0, "改过");
        ASSERT_TRUE(commands.settle());
        EXPECT_EQ(commands.m_editor.read().remark, gbk("改过"));
        commands.remove(1);
        ASSERT_TRUE(commands.settle());
        EXPECT_EQ(commands.m_list.selectedRow(), 1);
    }
    const std::size_t expected = commands.m_table.size() > 0 ? 3 : 1;
    EXPECT_EQ(commands.m_messages.texts(), std::vector<GbkText>(expected, message));
    EXPECT_EQ(commands.remarks(), before);
    EXPECT_EQ(
        (std::vector<std::int32_t> { commands.m_list.getRowStatus(0), commands.m_list.getRowStatus(1) }), statuses);
}

class MappingCommandsFileTest : public ::testing::Test {
protected:
    void TearDown() override { setSaveSyncDelayForTesting(0ms); }

    TestFolder m_folder;
    std::string m_path = m_folder.path("PortMap.ini");
};

TEST_F(MappingCommandsFileTest, anUnreadableFileIsReportedAtStartAndNeverWritten)
{
    const std::string original = profileOf(2);
    writeWholeFile(m_path, original);
    ASSERT_EQ(::chmod(m_path.c_str(), 0200), 0);
    runAsUnprivilegedUser(allPaths(m_folder), [&] {
        FileCommands commands(m_path);
        const GbkText reason = unreadableFileReason(EACCES);
        EXPECT_EQ(commands.m_messages.texts(), std::vector<GbkText> { fileKeptMessage(reason) });
        EXPECT_EQ(commands.m_table.size(), 0);
        EXPECT_EQ(commands.m_list.rowCount(), 0);
        expectEveryCommandRefused(commands, keptFileRefusalMessage(reason));
    });
    EXPECT_EQ(readWholeFile(m_path), original);
    EXPECT_EQ(m_folder.entries(), std::set<std::string> { "PortMap.ini" });
}

TEST_F(MappingCommandsFileTest, aFolderInTheFilesPlaceIsReportedAndLeftAlone)
{
    std::filesystem::create_directory(m_path);
    FileCommands commands(m_path);
    const GbkText reason = unreadableFileReason(EISDIR);
    EXPECT_EQ(commands.m_messages.texts(), std::vector<GbkText> { fileKeptMessage(reason) });
    expectEveryCommandRefused(commands, keptFileRefusalMessage(reason));
    EXPECT_TRUE(std::filesystem::is_empty(m_path));
    EXPECT_EQ(m_folder.entries(), std::set<std::string> { "PortMap.ini" });
}

// A file that becomes unreadable while the program runs is not written
// either; the command that finds it so is not applied.
TEST_F(MappingCommandsFileTest, aFileThatTurnsUnreadableRefusesTheSave)
{
    writeWholeFile(m_path, profileOf(2));
    std::filesystem::rename(m_path, m_folder.path("moved"));
    std::filesystem::create_directory(m_path);
    FileCommands commands(m_folder.path("moved"));
    ASSERT_EQ(commands.m_table.size(), 2);
    std::filesystem::rename(m_folder.path("moved"), m_folder.path("kept"));
    std::filesystem::rename(m_path, m_folder.path("moved")); // a folder now
    expectEveryCommandRefused(commands, saveFailedMessage(EISDIR, FileAccess::Read, m_folder.path("moved")));
}

// A file the user may not replace: its mode, its folder's mode, a full disk
// (a file-size limit fails the writes as one does, for root too). Every
// save fails, nothing is applied, nothing on disk changes.
TEST_F(MappingCommandsFileTest, aFileThatMayNotBeReplacedIsKept)
{
    using Runner = std::function<void(const std::function<void()>&)>;
    struct Case {
        const char* name;
        Runner run;
        int error;
    };
    const Case cases[] = {
        { "a read-only file",
            [&](const std::function<void()>& body) {
                ASSERT_EQ(::chmod(m_path.c_str(), 0444), 0);
                body();
                ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
            },
            EACCES },
        { "a read-only folder",
            [&](const std::function<void()>& body) {
                runAsUnprivilegedUser(allPaths(m_folder), [&] {
                    ASSERT_EQ(::chmod(m_folder.path().c_str(), 0555), 0);
                    body();
                    ASSERT_EQ(::chmod(m_folder.path().c_str(), 0755), 0);
                });
            },
            EACCES },
        // Smaller than any version of the file.
        { "a full disk", [](const std::function<void()>& body) { runWithFileSizeLimit(64, body); }, EFBIG },
    };
    const std::string original = profileOf(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWholeFile(m_path, original);
        c.run([&] {
            FileCommands commands(m_path);
            EXPECT_TRUE(commands.m_messages.texts().empty());
            expectEveryCommandRefused(commands, saveFailedMessage(c.error, FileAccess::Write, m_path));
        });
        EXPECT_EQ(readWholeFile(m_path), original);
        EXPECT_EQ(m_folder.entries(), std::set<std::string> { "PortMap.ini" });
    }
}

// A failed save leaves the listeners as they were: Modify does not stop or
// move one, Delete does not close it, Add starts none.
TEST_F(MappingCommandsFileTest, aFailedSaveLeavesTheListenersAsTheyWere)
{
    const std::uint16_t port = unusedLoopbackPort();
    std::string profile = profileOf(1);
    const auto replace
        = [&](const std::string& from, const std::string& to) { profile.replace(profile.find(from), from.size(), to); };
    replace("=1001\r\n", "=" + std::to_string(port) + "\r\n");
    replace(gbk("自动启动1=假"), gbk("自动启动1=真"));
    writeWholeFile(m_path, profile);
    ASSERT_EQ(::chmod(m_path.c_str(), 0444), 0);
    FileCommands commands(m_path);
    ASSERT_EQ(commands.m_list.getRowStatus(0), StatusMapped);
    ServerComponent& server = *commands.m_table.at(1).server;

    commands.m_list.selectRow(0);
    commands.m_editor.fill(commands.m_table.at(1).settings());
    commands.m_editor.m_settings.autoStart = textFromBool(false);
    commands.m_commands->modifyMapping();
    ASSERT_TRUE(commands.settle());
    EXPECT_TRUE(server.listening());
    EXPECT_EQ(commands.m_list.getRowStatus(0), StatusMapped);

    commands.m_editor.m_settings.autoStart = textFromBool(true);
    commands.m_editor.m_settings.inputPort = std::to_string(unusedLoopbackPort());
    commands.m_commands->modifyMapping();
    ASSERT_TRUE(commands.settle());
    EXPECT_EQ(server.port(), port);

    commands.remove(0);
    ASSERT_TRUE(commands.settle());
    EXPECT_TRUE(server.listening());
    EXPECT_TRUE(acceptsConnections("127.0.0.1", port));
    EXPECT_EQ(commands.m_table.size(), 1);
    EXPECT_EQ(commands.m_messages.texts().size(), 3u);
}

// The table never holds more than a load reads back: Add at the bound is
// refused, one Delete makes room again.
TEST_F(MappingCommandsFileTest, addAtTheBoundIsRefused)
{
    const std::string original = profileOf(kMaxMappingCount);
    writeWholeFile(m_path, original);
    FileCommands commands(m_path);
    ASSERT_EQ(commands.m_table.size(), kMaxMappingCount);
    EXPECT_TRUE(commands.m_messages.texts().empty());

    commands.add("2000", "太多");
    ASSERT_TRUE(commands.settle());
    EXPECT_EQ(commands.m_messages.texts(), std::vector<GbkText> { mappingBoundMessage() });
    EXPECT_EQ(commands.m_table.size(), kMaxMappingCount);
    EXPECT_EQ(commands.m_list.rowCount(), kMaxMappingCount);
    EXPECT_EQ(readWholeFile(m_path), original);

    commands.remove(0);
    commands.add("2000", "又一个");
    ASSERT_TRUE(commands.settle());
    EXPECT_EQ(commands.m_table.size(), kMaxMappingCount);
    EXPECT_EQ(commands.m_table.at(kMaxMappingCount).remark, gbk("又一个"));
    const ProfileFile saved = ProfileFile::load(m_path);
    EXPECT_EQ(storedMappingCount(saved), kMaxMappingCount);
    EXPECT_EQ(readMappingSettings(saved).back().remark, gbk("又一个"));
}

// A file holding more mappings than a load reads is shown up to the bound
// and kept as it is: a save would hide or overwrite the rest.
TEST_F(MappingCommandsFileTest, aFileBeyondTheBoundIsKept)
{
    const std::string original = profileOf(kMaxMappingCount + 1);
    writeWholeFile(m_path, original);
    FileCommands commands(m_path);
    EXPECT_EQ(commands.m_table.size(), kMaxMappingCount);
    const GbkText reason = fileBeyondBoundReason(kMaxMappingCount + 1);
    EXPECT_EQ(commands.m_messages.texts(), std::vector<GbkText> { fileKeptMessage(reason) });
    expectEveryCommandRefused(commands, keptFileRefusalMessage(reason));
    EXPECT_EQ(readWholeFile(m_path), original);
}

// The same commands on the GBK file and on that file saved as UTF-8 (with
// and without the mark, with CRLF and with LF) leave the same file in each
// encoding and with each file's line ends.
TEST_F(MappingCommandsFileTest, utf8FilesStayUtf8ThroughAddModifyDelete)
{
    const std::string gbkPath = m_folder.path("gbk.ini");
    writeWholeFile(gbkPath, profileOf(3));
    FileCommands reference(gbkPath);

    struct Variant {
        const char* name;
        const char* mark;
        bool lf;
    };
    const Variant variants[] = {
        { "UTF-8", "", false },
        { "UTF-8 with LF", "", true },
        { "UTF-8 with its mark", "\xEF\xBB\xBF", false },
        { "UTF-8 with its mark and LF", "\xEF\xBB\xBF", true },
    };
    const auto saveAs = [](const Variant& v, const std::string& gbkText) {
        std::string text = v.mark + utf8FromGbk(gbkText);
        if (v.lf)
            std::erase(text, '\r');
        return text;
    };
    std::vector<std::unique_ptr<FileCommands>> files;
    for (const Variant& v : variants) {
        const std::string path = m_folder.path(std::string(v.name) + ".ini");
        writeWholeFile(path, saveAs(v, readWholeFile(gbkPath)));
        files.push_back(std::make_unique<FileCommands>(path));
        EXPECT_EQ(files.back()->remarks(), reference.remarks()) << v.name;
    }
    const std::function<void(FileCommands&)> steps[] = {
        [](FileCommands& c) { c.add("2000", "新增"); },
        [](FileCommands& c) { c.modify(0, "改过的备注"); },
        [](FileCommands& c) { c.remove(1); },
        [](FileCommands& c) { c.remove(0); },
    };
    for (const auto& step : steps) {
        step(reference);
        ASSERT_TRUE(reference.settle());
        for (std::size_t i = 0; i < files.size(); ++i) {
            step(*files[i]);
            ASSERT_TRUE(files[i]->settle());
            EXPECT_EQ(readWholeFile(files[i]->m_path), saveAs(variants[i], readWholeFile(gbkPath))) << variants[i].name;
            EXPECT_EQ(files[i]->remarks(), reference.remarks()) << variants[i].name;
            EXPECT_TRUE(files[i]->m_messages.texts().empty()) << variants[i].name;
        }
    }
}

TEST_F(MappingCommandsFileTest, aLinkedFileIsChangedWhereItIsAndTheLinkKept)
{
    std::filesystem::create_directory(m_folder.path("elsewhere"));
    writeWholeFile(m_folder.path("elsewhere/real.ini"), profileOf(1));
    ASSERT_EQ(::symlink("elsewhere/real.ini", m_path.c_str()), 0);
    FileCommands commands(m_path);
    commands.add("2000", "经过链接");
    ASSERT_TRUE(commands.settle());
    EXPECT_TRUE(std::filesystem::is_symlink(m_path));
    EXPECT_EQ(
        readMappingSettings(ProfileFile::load(m_folder.path("elsewhere/real.ini"))).back().remark, gbk("经过链接"));
    EXPECT_EQ(m_folder.entries(), (std::set<std::string> { "PortMap.ini", "elsewhere" }));
    EXPECT_EQ(TestFolder::entriesOf(m_folder.path("elsewhere")), std::set<std::string> { "real.ini" });
}

TEST_F(MappingCommandsFileTest, aLeftoverTemporaryIsRemovedByTheNextSave)
{
    writeWholeFile(m_path, profileOf(1));
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    writeWholeFile(m_folder.path(".PortMap.ini.tmp-" + std::to_string(ended) + "-0"), "killed half-way");
    FileCommands commands(m_path);
    commands.add("2000", "新增");
    ASSERT_TRUE(commands.settle());
    EXPECT_EQ(m_folder.entries(), std::set<std::string> { "PortMap.ini" });
}

// Another program's change between two saves survives the next one.
TEST_F(MappingCommandsFileTest, aFileChangedOnDiskIsReloadedBeforeTheNextSave)
{
    writeWholeFile(m_path, profileOf(1));
    FileCommands commands(m_path);
    commands.add("2000", "第二个");
    ASSERT_TRUE(commands.settle());
    std::string changed = gbk("; 另一个程序加的注释\r\n") + readWholeFile(m_path) + gbk("[其他]\r\n键=值\r\n");
    writeWholeFile(m_path, changed);
    commands.modify(0, "改过");
    ASSERT_TRUE(commands.settle());
    const std::string after = readWholeFile(m_path);
    EXPECT_TRUE(after.starts_with(gbk("; 另一个程序加的注释\r\n")));
    EXPECT_TRUE(after.ends_with(gbk("[其他]\r\n键=值\r\n")));
    EXPECT_EQ(readMappingSettings(ProfileFile::parse(after)).front().remark, gbk("改过"));
}

// With every fsync slow, the saves run on the workers: no step on the event
// thread takes that long, and commands given quickly one after the other
// apply in their order, each with the editor and the mapping of its click.
TEST_F(MappingCommandsFileTest, slowSavesLeaveTheEventThreadFreeAndKeepTheirOrder)
{
    writeWholeFile(m_path, profileOf(2));
    FileCommands commands(m_path);
    setSaveSyncDelayForTesting(250ms);
    const auto start = std::chrono::steady_clock::now();
    commands.add("2000", "三");
    commands.add("2001", "四");
    commands.remove(0);
    commands.modify(1, "第一"); // mapping 2 at the click, the first once the Delete is done
    // Each save waits twice (the file, the folder).
    ASSERT_TRUE(commands.settle());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 2 * 250ms);
    EXPECT_LT(commands.m_eventThread.longestStep(), 250ms);
    EXPECT_EQ(commands.remarks(), remarksOf({ "第一", "三", "四" }));
    const std::vector<MappingSettings> saved = readMappingSettings(ProfileFile::load(m_path));
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].remark, gbk("第一"));
    EXPECT_EQ(saved[2].remark, gbk("四"));
    EXPECT_TRUE(commands.m_messages.texts().empty());
}

// At exit a save under way is waited for; its change is on disk, whole.
TEST_F(MappingCommandsFileTest, exitWaitsForASlowSave)
{
    writeWholeFile(m_path, profileOf(1));
    setSaveSyncDelayForTesting(300ms);
    {
        FileCommands commands(m_path);
        commands.add("2000", "退出前");
        ASSERT_TRUE(commands.m_eventThread.waitFor([&] { return m_folder.entries().size() == 2; }, 5s));
    } // closes the commands and waits for the worker
    EXPECT_EQ(readMappingSettings(ProfileFile::load(m_path)).back().remark, gbk("退出前"));
    EXPECT_EQ(m_folder.entries(), std::set<std::string> { "PortMap.ini" });
}

} // namespace
