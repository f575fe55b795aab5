#include "open_messages.h"
#include "program_window_test.h"

#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/startup.h"
#include "app/window_command_set.h"
#include "commands/config_file_messages.h"
#include "net/probe_connect.h"
#include "store/atomic_file.h"
#include "store/config_file.h"
#include "store/profile_file.h"
#include "support/number_text.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <QApplication>
#include <QCheckBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

QString ui(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The real window with its commands, its PortMap.ini in a folder of its own.
class EditorCommandsTest : public ProgramWindowTest {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "editor-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_path = configFilePathFor(m_folder.string());
    }

    // Writes `profile` (UTF-8 here, GBK in the file) unless empty, then opens
    // the window as start-up does.
    void open(const std::string& profile = {})
    {
        if (!profile.empty())
            std::ofstream(m_path, std::ios::binary) << gbk(profile);
        openWindow(m_path);
    }

    void TearDown() override
    {
        closeWindow();
        closeMessages();
        releaseGlobals(m_context);
        std::filesystem::remove_all(m_folder);
    }

    MappingListWidget& list() { return m_window->mappingList(); }
    MappingTable& table() { return *m_context.mappingTable; }

    // Types the text: ASCII as key presses, the rest as an input method
    // commits it.
    void type(QLineEdit& edit, const char* utf8)
    {
        edit.clear();
        for (const QChar c : ui(utf8)) {
            if (c.unicode() < 0x80) {
                QTest::keyClicks(&edit, QString(c));
                continue;
            }
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QApplication::sendEvent(&edit, &commit);
        }
    }
    void fillEditor(const char* inputPort, const char* outputAddress, const char* outputPort, const char* remark)
    {
        type(m_window->inputPortEdit(), inputPort);
        type(m_window->outputAddressEdit(), outputAddress);
        type(m_window->outputPortEdit(), outputPort);
        type(m_window->remarkEdit(), remark);
    }
    void click(const char* button)
    {
        auto* widget = m_window->findChild<QPushButton*>(ui(button));
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    // Until every worker the clicks started has ended.
    bool settle()
    {
        return QTest::qWaitFor([this] { return m_commands->commands().workers().running() == 0; }, 15000);
    }
    void add(const char* inputPort, const char* remark)
    {
        fillEditor(inputPort, "127.0.0.1", "9", remark);
        click("按钮66");
        ASSERT_TRUE(settle());
    }
    void selectRow(int row)
    {
        const QRect rect = list().visualItemRect(list().topLevelItem(row));
        QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, rect.center());
    }
    void doubleClickRow(int row)
    {
        const QRect rect = list().visualItemRect(list().topLevelItem(row));
        QTest::mouseDClick(list().viewport(), Qt::LeftButton, {}, rect.center());
    }

    // An Add whose step has run and whose worker now waits for its probe of a
    // port that never answers.
    void addBlockedInItsProbe(std::uint16_t silentPort)
    {
        m_window->autoStartBox().setChecked(true);
        fillEditor(std::to_string(silentPort).c_str(), "127.0.0.1", "9", "blocked");
        click("按钮66");
        ASSERT_TRUE(QTest::qWaitFor([this] { return list().rowCount() == 1; }, 5000));
    }

    // A mapping started to relay to `target`, and a client relayed through
    // it: the client's socket and the target's side of the connection.
    void openRelayedPair(LoopbackListener& target, int& client, int& targetSide)
    {
        ASSERT_TRUE(target.ok());
        const std::uint16_t input = unusedLoopbackPort();
        open();
        m_window->autoStartBox().setChecked(true);
        fillEditor(std::to_string(input).c_str(), "127.0.0.1", std::to_string(target.port()).c_str(), "relayed");
        click("按钮66");
        ASSERT_TRUE(settle());
        ASSERT_EQ(list().getRowStatus(0), StatusMapped);
        client = connectedLoopbackSocket(input);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return (targetSide = target.acceptNow()) >= 0; }, 5000));
    }

    // Runs the program's loop as start-up does and closes the window from
    // inside it; answers whether the loop ended by that close, in time.
    bool closeDuringRunWindow()
    {
        bool timedOut = false;
        QTimer::singleShot(100, m_window.get(), [this] { m_window->close(); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        guard.start(10000);
        return runWindow(*m_window, *m_commands) == 0 && !timedOut;
    }

    std::string fileText() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    GbkText key(const char* section, const std::string& name) const
    {
        return ProfileFile::load(m_path).readKey(gbk(section), gbk(name), gbk("(无)"));
    }
    QString cell(int row, int column) { return list().topLevelItem(row)->text(column); }

    std::filesystem::path m_folder;
    GbkText m_path;
};

TEST_F(EditorCommandsTest, addCreatesTheFileWithTheCountFirst)
{
    open();
    ASSERT_FALSE(std::filesystem::exists(m_path));
    type(m_window->sameIpLimitEdit(), "3");
    add("18080", "网站");

    EXPECT_EQ(fileText(),
        gbk("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=18080\r\n"
            "输出地址1=127.0.0.1\r\n输出端口1=9\r\n映射备注1=网站\r\n同IP限制1=3\r\n自动启动1=假\r\n"));
    ASSERT_EQ(list().rowCount(), 1);
    const QStringList columns { ui("网站"), "127.0.0.1", "18080", "127.0.0.1", "9", "3" };
    for (int column = 0; column < 6; ++column)
        EXPECT_EQ(cell(0, column), columns[column]) << column;
    EXPECT_EQ(list().getRowStatus(0), StatusNotStarted);
    EXPECT_EQ(table().at(1).server->tag(), "1");

    // The editor keeps what was typed: a second click adds number 2 alike.
    EXPECT_EQ(m_window->remarkEdit().text(), ui("网站"));
    click("按钮66");
    ASSERT_TRUE(settle());
    ASSERT_EQ(list().rowCount(), 2);
    EXPECT_EQ(key("映射数量", "映射总数"), "2");
    EXPECT_EQ(key("映射列表", "映射备注2"), gbk("网站"));
    EXPECT_EQ(table().at(2).server->tag(), "2");
}

// A save that fails applies nothing: the list and the table stay as they
// were, a message says why, and nothing is left on disk.
TEST_F(EditorCommandsTest, aFileThatCannotBeSavedChangesNothingElse)
{
    m_path = configFilePathFor((m_folder / "no-such-folder" / "nor-this").string());
    open();
    add("1", "never");
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_EQ(table().size(), 0);
    EXPECT_EQ(openMessages(), QStringList { toQString(saveFailedMessage(ENOENT, FileAccess::Write, m_path)) });
    ASSERT_FALSE(openMessages().isEmpty());
    EXPECT_TRUE(openMessages().first().contains(QString::fromStdString(m_path))) << "the message names the file";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder), {}), 0); // no folder, no temporary file
}

// A PortMap.ini that cannot be read (here a folder in its place) is said so
// at start-up and kept as it is: no command writes it.
TEST_F(EditorCommandsTest, aFileThatCannotBeReadIsReportedAtStartAndKept)
{
    std::filesystem::create_directory(m_path);
    open();
    const GbkText reason = unreadableFileReason(EISDIR);
    EXPECT_EQ(openMessages(), QStringList { toQString(fileKeptMessage(reason)) });
    closeMessages();
    add("1", "never");
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_EQ(openMessages(), QStringList { toQString(keptFileRefusalMessage(reason)) });
    EXPECT_TRUE(std::filesystem::is_directory(m_path));
    EXPECT_TRUE(std::filesystem::is_empty(m_path));
}

// Where the file's folder is missing (a configuration folder not made yet),
// the first save makes it, for the user alone.
TEST_F(EditorCommandsTest, theFirstSaveMakesAMissingFolder)
{
    m_path = configFilePathFor((m_folder / "portmap").string());
    open();
    add("1", "kept");
    EXPECT_EQ(list().rowCount(), 1);
    EXPECT_TRUE(openMessages().isEmpty());
    EXPECT_EQ(key("映射列表", "映射备注1"), "kept");
    EXPECT_EQ(std::filesystem::status(m_folder / "portmap").permissions(), std::filesystem::perms::owner_all);
}

// What the peer sent so far, without waiting.
std::string receivedNow(int fd)
{
    std::string bytes;
    char buffer[256];
    ssize_t count = 0;
    while ((count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(count));
    return bytes;
}

// A save on a slow disk (every fsync held for half a second) runs beside the
// window: while it is under way the timer keeps its beat and a round trip
// through a started mapping goes through.
TEST_F(EditorCommandsTest, aSlowSaveDelaysNeitherTheTimerNorARelayedRoundTrip)
{
    LoopbackListener target;
    int client = -1, targetSide = -1;
    ASSERT_NO_FATAL_FAILURE(openRelayedPair(target, client, targetSide));

    const auto saving = [this] {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            if (entry.path().filename().string().starts_with(".PortMap.ini.tmp-"))
                return true;
        return false;
    };
    std::vector<std::chrono::steady_clock::time_point> ticks;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (saving())
            ticks.push_back(std::chrono::steady_clock::now());
    });
    beat.start(20);
    setSaveSyncDelayForTesting(500ms);
    m_window->autoStartBox().setChecked(false);
    fillEditor("1", "127.0.0.1", "9", "slow");
    click("按钮66");
    ASSERT_TRUE(QTest::qWaitFor(saving, 5000));

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return receivedNow(targetSide) == "ping"; }, 5000));
    ASSERT_EQ(::send(targetSide, "pong", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return receivedNow(client) == "pong"; }, 5000));
    const auto roundTrip = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(saving()) << "the round trip waited for the save";

    ASSERT_TRUE(settle());
    setSaveSyncDelayForTesting(0ms);
    EXPECT_EQ(list().rowCount(), 2);
    ASSERT_GE(ticks.size(), 10u) << "the timer hardly ticked during the second-long save";
    std::chrono::steady_clock::duration longestGap {};
    for (std::size_t i = 1; i < ticks.size(); ++i)
        longestGap = std::max(longestGap, ticks[i] - ticks[i - 1]);
    // A save on this thread would stop the beat for a whole fsync.
    EXPECT_LT(longestGap, 400ms);
    EXPECT_LT(roundTrip, 400ms);
    ::close(client);
    ::close(targetSide);
}

TEST_F(EditorCommandsTest, refusedInputShowsItsMessageAndChangesNothing)
{
    open();
    struct Case {
        const char* what;
        const char* inputPort;
        const char* outputAddress;
        const char* outputPort;
        const char* button;
        const char* message;
    };
    const Case cases[] = {
        { "Add, an empty input port", "", "127.0.0.1", "80", "按钮66", "请正确填写映射信息!" },
        { "Add, an empty output address", "80", "", "80", "按钮66", "请正确填写映射信息!" },
        { "Add, an empty output port", "80", "127.0.0.1", "", "按钮66", "请正确填写映射信息!" },
        { "Add, input equal to output", "80", "127.0.0.1", "80", "按钮66", "你想死机吗,地址和端口不可以全部一致" },
        { "Modify, an empty input port", "", "127.0.0.1", "80", "按钮67", "请正确填写映射信息!" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fillEditor(c.inputPort, c.outputAddress, c.outputPort, "r");
        click(c.button);
        ASSERT_TRUE(settle());
        EXPECT_EQ(openMessages(), QStringList { ui(c.message) });
        EXPECT_EQ(list().rowCount(), 0);
        EXPECT_FALSE(std::filesystem::exists(m_path));
        closeMessages();
    }
    // The same four texts differ once one of them differs byte for byte.
    fillEditor("080", "127.0.0.1", "80", "r");
    click("按钮66");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(openMessages().isEmpty());
    EXPECT_EQ(list().rowCount(), 1);
}

// Every input is stored as typed and reads back the same from the file; a
// line break, which one profile line cannot hold, becomes a blank in the
// record, the list and the file alike.
TEST_F(EditorCommandsTest, textsAreStoredAsTyped)
{
    open();
    struct Case {
        const char* typed;
        const char* stored;
    };
    const Case cases[] = {
        { "a=b", "a=b" },
        { "[映射列表]", "[映射列表]" },
        { "; not a comment", "; not a comment" },
        { "  blanks around  ", "  blanks around  " },
        { "中文备注", "中文备注" },
        { "two\nlines", "two lines" },
        { "cr\r\nlf", "cr  lf" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        fillEditor("1", "127.0.0.1", "9", "");
        m_window->remarkEdit().setText(ui(c.typed));
        m_window->sameIpLimitEdit().setText(ui(c.typed));
        click("按钮66");
        ASSERT_TRUE(settle());
        const std::int32_t position = table().size();
        ASSERT_GE(position, 1);
        EXPECT_EQ(table().at(position).remark, gbk(c.stored));
        EXPECT_EQ(cell(position - 1, 0), ui(c.stored));
        EXPECT_EQ(key("映射列表", "映射备注" + std::to_string(position)), gbk(c.stored));
        EXPECT_EQ(key("映射列表", "同IP限制" + std::to_string(position)), gbk(c.stored));
    }
    // Read back as the next start-up reads it.
    const std::vector<MappingSettings> stored = readMappingSettings(ProfileFile::load(m_path));
    ASSERT_EQ(stored.size(), std::size(cases));
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].remark, gbk(cases[i].stored));
}

TEST_F(EditorCommandsTest, doubleClickFillsTheEditorAndModifyWritesTheSelectedMapping)
{
    open("[映射数量]\n映射总数=2\n[映射列表]\n输入地址1=127.0.0.1\n输入端口1=81\n输出地址1=10.0.0.1\n输出端口1=80\n"
         "映射备注1=甲\n自动启动1=读取失败\n同IP限制1=4\n输入地址2=127.0.0.1\n输入端口2=82\n输出地址2=10.0.0.2\n"
         "输出端口2=80\n映射备注2=乙\n自动启动2=假\n同IP限制2=\n");
    m_window->autoStartBox().setChecked(true);
    doubleClickRow(0);
    EXPECT_EQ(m_window->inputAddressEdit().text(), "127.0.0.1");
    EXPECT_EQ(m_window->inputPortEdit().text(), "81");
    EXPECT_EQ(m_window->outputAddressEdit().text(), "10.0.0.1");
    EXPECT_EQ(m_window->outputPortEdit().text(), "80");
    EXPECT_EQ(m_window->remarkEdit().text(), ui("甲"));
    EXPECT_EQ(m_window->sameIpLimitEdit().text(), "4");
    EXPECT_FALSE(m_window->autoStartBox().isChecked()); // "读取失败" is not "真"

    // The relay's counters of mapping 2 survive its modification.
    MappingRecord& second = table().at(2);
    second.totalConnections = 7;
    second.rejectedConnections = 2;
    second.bytesFromClients = 5'000'000'000;
    second.failedConnects = 1;
    ServerComponent* server = second.server;

    selectRow(1);
    type(m_window->remarkEdit(), "丙");
    click("按钮67");
    ASSERT_TRUE(settle());
    EXPECT_EQ(cell(1, 0), ui("丙"));
    EXPECT_EQ(cell(1, 2), "81");
    EXPECT_EQ(cell(0, 0), ui("甲"));
    EXPECT_EQ(second.remark, gbk("丙"));
    EXPECT_EQ(second.totalConnections, 7);
    EXPECT_EQ(second.rejectedConnections, 2);
    EXPECT_EQ(second.bytesFromClients, 5'000'000'000);
    EXPECT_EQ(second.failedConnects, 1);
    EXPECT_EQ(second.server, server);
    EXPECT_EQ(server->tag(), "2");
    EXPECT_EQ(key("映射列表", "映射备注2"), gbk("丙"));
    EXPECT_EQ(key("映射列表", "输入端口2"), "81");
    EXPECT_EQ(key("映射列表", "同IP限制2"), "4");
    EXPECT_EQ(key("映射列表", "映射备注1"), gbk("甲"));
    EXPECT_EQ(key("映射数量", "映射总数"), "2");
    EXPECT_EQ(list().getRowStatus(1), StatusNotStarted);
}

TEST_F(EditorCommandsTest, modifyAndSelectToEditWithoutASelectionDoNothing)
{
    open();
    add("1", "one");
    list().selectRow(-1);
    const std::string before = fileText();
    type(m_window->remarkEdit(), "changed");
    click("按钮67");
    ASSERT_TRUE(settle());
    m_window->mappingMenu().actions().at(2)->trigger(); // "修改": select-to-edit
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(cell(0, 0), "one");
    EXPECT_EQ(m_window->remarkEdit().text(), "changed");
    EXPECT_TRUE(openMessages().isEmpty());
}

TEST_F(EditorCommandsTest, deleteOfTheMiddleOfThreeRenumbersTheFile)
{
    open();
    add("1", "first");
    add("2", "second");
    add("3", "third");
    selectRow(1);
    click("按钮68");
    ASSERT_TRUE(settle());

    ASSERT_EQ(list().rowCount(), 2);
    EXPECT_EQ(cell(0, 0), "first");
    EXPECT_EQ(cell(1, 0), "third");
    EXPECT_EQ(list().selectedRow(), 1);
    EXPECT_EQ(table().at(2).server->tag(), "3");
    EXPECT_EQ(key("映射数量", "映射总数"), "2");
    EXPECT_EQ(key("映射列表", "映射备注2"), "third");
    EXPECT_EQ(key("映射列表", "输入端口2"), "3");
    // The keys of the old number 3 stay, never read again.
    EXPECT_EQ(key("映射列表", "映射备注3"), "third");

    // A following Add writes number 3 again; its tag is one never given.
    add("4", "fourth");
    EXPECT_EQ(key("映射列表", "映射备注3"), "fourth");
    EXPECT_EQ(key("映射数量", "映射总数"), "3");
    EXPECT_EQ(table().at(3).server->tag(), "4");
}

TEST_F(EditorCommandsTest, deleteOfTheOnlyRowLeavesNothingSelected)
{
    open();
    add("1", "only");
    selectRow(0);
    m_window->mappingMenu().actions().at(3)->trigger(); // "删除"
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_EQ(list().selectedRow(), -1);
    EXPECT_EQ(table().size(), 0);
    EXPECT_EQ(key("映射数量", "映射总数"), "0");
}

TEST_F(EditorCommandsTest, deleteStopsTheListenerAndClosesTheMappingsConnectionsFirst)
{
    const std::uint16_t port = unusedLoopbackPort();
    open();
    std::vector<std::pair<std::int32_t, std::int32_t>> closed; // position, table size then
    m_commands.reset();
    m_commands = std::make_unique<WindowCommandSet>(
        m_context, *m_window, [&](std::int32_t position) { closed.emplace_back(position, table().size()); });
    m_window->setCommands(m_commands->windowCommands());
    m_window->autoStartBox().setChecked(true);
    add(std::to_string(port).c_str(), "listening");
    ASSERT_EQ(list().getRowStatus(0), StatusMapped);
    ServerComponent* server = table().at(1).server;
    ASSERT_TRUE(server->listening());

    selectRow(0);
    click("按钮68");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(server->listening());
    EXPECT_EQ(closed, (std::vector<std::pair<std::int32_t, std::int32_t>> { { 1, 1 } }));
    EXPECT_FALSE(probeConnect("127.0.0.1", port, 1000ms));
}

// Delete ends what the mapping relays: the client and the target both see
// their connection end.
TEST_F(EditorCommandsTest, deleteEndsTheMappingsRelayedConnections)
{
    LoopbackListener target;
    int client = -1, targetSide = -1;
    ASSERT_NO_FATAL_FAILURE(openRelayedPair(target, client, targetSide));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(0, 6) == "1"; }, 5000));

    // The pair stands: a byte from the client reaches the target.
    ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
    char relayed = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::recv(targetSide, &relayed, 1, MSG_DONTWAIT) == 1; }, 5000));
    ASSERT_FALSE(connectionEnded(client));
    ASSERT_FALSE(connectionEnded(targetSide));
    selectRow(0);
    click("按钮68");
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return connectionEnded(client) && connectionEnded(targetSide); }, 5000));
    ::close(client);
    ::close(targetSide);
}

TEST_F(EditorCommandsTest, popupStartAndStopReachTheSelectedMapping)
{
    open();
    const std::uint16_t port = unusedLoopbackPort();
    add(std::to_string(port).c_str(), "m");
    ASSERT_EQ(list().getRowStatus(0), StatusNotStarted);
    selectRow(0);
    QMenu& menu = m_window->mappingMenu();
    menu.actions().at(0)->trigger(); // "启动", probed on a worker
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().getRowStatus(0), StatusMapped);
    EXPECT_TRUE(table().at(1).server->listening());
    menu.actions().at(1)->trigger(); // "停止"
    EXPECT_EQ(list().getRowStatus(0), StatusNotStarted);
    EXPECT_FALSE(table().at(1).server->listening());
}

// The user's last command wins: a probe that ends after "停止" was chosen for
// its mapping changes nothing.
TEST_F(EditorCommandsTest, aProbeEndingAfterALaterStopChangesNothing)
{
    open();
    LoopbackListener silent("127.0.0.1", 0, 0);
    ASSERT_TRUE(silent.fillBacklog());
    addBlockedInItsProbe(silent.port());
    selectRow(0);
    m_window->mappingMenu().actions().at(1)->trigger(); // "停止" while the probe waits
    ASSERT_EQ(list().getRowStatus(0), StatusNotStarted);
    ASSERT_TRUE(settle());
    // Applied, the probe would have tried to listen and shown the conflict.
    EXPECT_EQ(list().getRowStatus(0), StatusNotStarted);
}

// Modify of a listening mapping: unchecked, it stops; checked with another
// port, the old listener stops before the new port is probed.
TEST_F(EditorCommandsTest, modifyMovesOrStopsTheListener)
{
    const std::uint16_t first = unusedLoopbackPort();
    const std::uint16_t second = unusedLoopbackPort();
    open();
    m_window->autoStartBox().setChecked(true);
    add(std::to_string(first).c_str(), "m");
    ServerComponent& server = *table().at(1).server;
    ASSERT_TRUE(server.listening());

    selectRow(0);
    type(m_window->inputPortEdit(), std::to_string(second).c_str());
    click("按钮67");
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().getRowStatus(0), StatusMapped);
    EXPECT_EQ(server.port(), second);
    EXPECT_FALSE(probeConnect("127.0.0.1", first, 1000ms));

    // Another program on the new port: the old listener is gone, the row
    // shows the conflict.
    LoopbackListener other;
    type(m_window->inputPortEdit(), std::to_string(other.port()).c_str());
    click("按钮67");
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().getRowStatus(0), StatusPortConflict);
    EXPECT_FALSE(server.listening());

    type(m_window->inputPortEdit(), std::to_string(second).c_str());
    click("按钮67");
    ASSERT_TRUE(settle());
    ASSERT_TRUE(server.listening());
    m_window->autoStartBox().setChecked(false);
    click("按钮67");
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().getRowStatus(0), StatusNotStarted);
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(key("映射列表", "自动启动1"), gbk("假"));
}

// Modify of a listening mapping's input address, alone or with its port:
// the listener moves to where the new settings say, and a name that does not
// resolve leaves none.
TEST_F(EditorCommandsTest, modifyOfTheInputAddressMovesTheListener)
{
    const std::uint16_t port = unusedLoopbackPort();
    const std::uint16_t other = unusedLoopbackPort();
    open();
    m_window->autoStartBox().setChecked(true);
    add(std::to_string(port).c_str(), "m");
    ServerComponent& server = *table().at(1).server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(probeConnect("127.0.0.1", port, 1000ms));
    ASSERT_FALSE(probeConnect("127.0.0.2", port, 1000ms));
    selectRow(0);

    struct Step {
        const char* inputAddress;
        std::uint16_t inputPort;
        std::int32_t status;
        bool reachedAtFirst; // 127.0.0.1
        bool reachedAtSecond; // 127.0.0.2
    };
    const Step steps[] = {
        { "127.0.0.2", port, StatusMapped, false, true },
        { "0.0.0.0", port, StatusMapped, true, true },
        // The probe would reach the listener on every address, which must
        // not stay.
        { "127.0.0.1", port, StatusMapped, true, false },
        { "localhost", other, StatusMapped, true, false },
        // Refused by the resolver without asking a name server.
        { "no-such-host..invalid", other, StatusPortConflict, false, false },
        { "127.0.0.2", other, StatusMapped, false, true },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.inputAddress) + ":" + std::to_string(step.inputPort));
        type(m_window->inputAddressEdit(), step.inputAddress);
        type(m_window->inputPortEdit(), std::to_string(step.inputPort).c_str());
        click("按钮67");
        ASSERT_TRUE(settle());
        EXPECT_EQ(list().getRowStatus(0), step.status);
        EXPECT_EQ(server.listening(), step.status == StatusMapped);
        EXPECT_EQ(probeConnect("127.0.0.1", step.inputPort, 1000ms), step.reachedAtFirst);
        EXPECT_EQ(probeConnect("127.0.0.2", step.inputPort, 1000ms), step.reachedAtSecond);
        // Nothing is left on the port it listened on before.
        if (step.inputPort != port) {
            EXPECT_FALSE(probeConnect("127.0.0.1", port, 1000ms));
        }
    }
}

// The editor takes IPv6 addresses, with and without brackets, and the file
// keeps them as typed; Modify moves the listener between the families.
TEST_F(EditorCommandsTest, ipv6AddressesAreTakenAndStoredAsTyped)
{
    if (!haveIpv6Loopback())
        GTEST_SKIP() << kNoIpv6Loopback;
    const std::uint16_t port = unusedLoopbackPort();
    open();
    m_window->autoStartBox().setChecked(true);
    type(m_window->inputAddressEdit(), "[::1]");
    fillEditor(std::to_string(port).c_str(), "::1", "9", "v6");
    click("按钮66");
    ASSERT_TRUE(settle());
    EXPECT_EQ(list().getRowStatus(0), StatusMapped);
    EXPECT_EQ(key("映射列表", "输入地址1"), "[::1]");
    EXPECT_EQ(key("映射列表", "输出地址1"), "::1");
    EXPECT_EQ(cell(0, 1), "[::1]");
    EXPECT_TRUE(probeConnect("::1", port, 1000ms));
    EXPECT_FALSE(probeConnect("127.0.0.1", port, 1000ms));
    selectRow(0);

    struct Step {
        const char* inputAddress;
        std::int32_t status;
        bool reachedOverIpv4; // 127.0.0.1
        bool reachedOverIpv6; // ::1
    };
    const Step steps[] = {
        { "::", StatusMapped, true, true },
        { "localhost", StatusMapped, true, true },
        { "127.0.0.1", StatusMapped, true, false },
        { "fe80::1%nosuchinterface", StatusPortConflict, false, false },
        { "::1", StatusMapped, false, true },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.inputAddress);
        type(m_window->inputAddressEdit(), step.inputAddress);
        click("按钮67");
        ASSERT_TRUE(settle());
        EXPECT_EQ(list().getRowStatus(0), step.status);
        EXPECT_EQ(key("映射列表", "输入地址1"), step.inputAddress);
        EXPECT_EQ(probeConnect("127.0.0.1", port, 1000ms), step.reachedOverIpv4);
        EXPECT_EQ(probeConnect("::1", port, 1000ms), step.reachedOverIpv6);
    }
}

// Many Adds at once, each probing the same port, while clients keep
// connecting to a listening mapping: no deadlock, and table, list and file
// agree at the end. Exactly one of the new mappings gets the port.
TEST_F(EditorCommandsTest, manyAddsAtOnceWhileSocketEventsArrive)
{
    const std::uint16_t busy = unusedLoopbackPort();
    open("[映射数量]\n映射总数=1\n[映射列表]\n输入地址1=127.0.0.1\n输入端口1=" + std::to_string(busy)
        + "\n输出地址1=127.0.0.1\n输出端口1=9\n映射备注1=busy\n自动启动1=真\n同IP限制1=\n");
    ASSERT_EQ(list().getRowStatus(0), StatusMapped);

    std::atomic<bool> stop { false };
    std::atomic<int> connections { 0 };
    std::thread clients([&] {
        while (!stop) {
            if (probeConnect("127.0.0.1", busy, 1000ms))
                ++connections;
        }
    });

    ASSERT_TRUE(QTest::qWaitFor([&] { return connections > 0; }, 5000)); // events arrive from now on

    constexpr int kAdds = 24;
    const std::uint16_t shared = unusedLoopbackPort();
    m_window->autoStartBox().setChecked(true);
    fillEditor(std::to_string(shared).c_str(), "127.0.0.1", "9", "same");
    for (int i = 0; i < kAdds; ++i)
        click("按钮66");
    const bool settled = settle();
    stop = true;
    clients.join();
    ASSERT_TRUE(settled);

    ASSERT_EQ(table().size(), kAdds + 1);
    ASSERT_EQ(list().rowCount(), kAdds + 1);
    EXPECT_EQ(key("映射数量", "映射总数"), std::to_string(kAdds + 1));
    int listening = 0;
    std::set<GbkText> tags;
    for (std::int32_t position = 2; position <= kAdds + 1; ++position) {
        const MappingRecord& record = table().at(position);
        tags.insert(record.server->tag());
        EXPECT_EQ(cell(position - 1, 0), "same");
        EXPECT_EQ(key("映射列表", "映射备注" + std::to_string(position)), "same");
        EXPECT_EQ(key("映射列表", "输入端口" + std::to_string(position)), std::to_string(shared));
        const std::int32_t status = list().getRowStatus(position - 1);
        EXPECT_EQ(status, record.server->listening() ? StatusMapped : StatusPortConflict);
        listening += record.server->listening() ? 1 : 0;
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(tags.size(), static_cast<size_t>(kAdds));
    EXPECT_EQ(list().getRowStatus(0), StatusMapped);
}

// Closing the window ends the program's loop even while a message box of
// ours is open, and even while a worker is blocked in its probe.
// Kept in the tray, a closed window is only hidden: its mappings go on
// listening and relaying. Without that, a close ends the program.
TEST_F(EditorCommandsTest, aWindowClosedToTheTrayKeepsRelaying)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    const std::uint16_t port = unusedLoopbackPort();
    open("[映射数量]\r\n映射总数=1\r\n[映射列表]\r\n输入地址1=127.0.0.1\r\n输入端口1=" + std::to_string(port)
        + "\r\n输出地址1=127.0.0.1\r\n输出端口1=" + std::to_string(target.port())
        + "\r\n映射备注1=托盘\r\n自动启动1=真\r\n");
    ASSERT_EQ(list().getRowStatus(0), StatusMapped);
    bool keptInTray = true;
    m_window->setCloseHides([&keptInTray] { return keptInTray; });
    QTest::keyClick(&m_window->remarkEdit(), Qt::Key_Escape);
    ASSERT_FALSE(m_window->isVisible());
    ASSERT_FALSE(m_window->wasClosed());

    const int client = connectedLoopbackSocket(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
    const timeval limit { 10, 0 };
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got[4] = {};
    // The far end that hears the ping; the probe's, relayed and ended at
    // once, may come first.
    int far = -1;
    while (far < 0) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return (far = target.acceptNow()) >= 0; }, 10000));
        ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::recv(far, got, 4, MSG_WAITALL) != 4) {
            ::close(far);
            far = -1;
        }
    }
    ASSERT_EQ(::send(far, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(::recv(client, got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "pong");
    ::close(client);
    ::close(far);

    keptInTray = false;
    m_window->close();
    EXPECT_TRUE(m_window->wasClosed());
}

TEST_F(EditorCommandsTest, closingTheWindowEndsTheLoopWithABoxOpen)
{
    open();
    fillEditor("", "127.0.0.1", "80", "r");
    click("按钮66");
    ASSERT_TRUE(settle());
    ASSERT_EQ(openMessages().size(), 1);

    EXPECT_TRUE(closeDuringRunWindow());
    EXPECT_TRUE(openMessages().isEmpty());
}

TEST_F(EditorCommandsTest, closingTheWindowWaitsForAWorkerBlockedInItsProbe)
{
    open();
    LoopbackListener silent("127.0.0.1", 0, 0);
    ASSERT_TRUE(silent.fillBacklog());
    addBlockedInItsProbe(silent.port());
    ASSERT_EQ(m_commands->commands().workers().running(), 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closeDuringRunWindow());
    EXPECT_EQ(m_commands->commands().workers().running(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kConnectTimeout + 5s);
    // The step that would have set the status came after the close: refused.
    EXPECT_EQ(list().getRowStatus(0), StatusNone);
    EXPECT_FALSE(table().at(1).server->listening());
}

} // namespace
