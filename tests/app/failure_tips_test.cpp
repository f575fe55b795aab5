// The real window tells why: the 失败次数 cell of a mapping whose connect
// failed, and the status face of a row that shows 端口冲突, each on real
// sockets; a mapping that never failed shows no such tip.
#include "auto_started_profile.h"

#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/startup.h"
#include "net/socket_connector.h"
#include "store/config_file.h"
#include "support/gbk_text.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/loopback_peer.h"
#include "testing/test_folder.h"

#include <QApplication>
#include <QDateTime>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

QString ui(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

struct Mapping {
    std::string inputPort;
    std::string outputAddress;
    std::string outputPort;
    std::string inputAddress = "127.0.0.1";
};

// The program's window and relay over a PortMap.ini of auto-started
// mappings, with names looked up by a resolver that knows none.
class FailureTipsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        setOutboundSocketHook(nullptr);
        m_window.reset();
        m_relay.reset();
        releaseGlobals(m_context);
    }

    void open(const std::vector<Mapping>& mappings)
    {
        std::vector<AutoStartedMapping> rows;
        for (const Mapping& m : mappings)
            rows.push_back({ m.inputAddress, m.inputPort, m.outputAddress, m.outputPort });
        const GbkText path = writeAutoStartedProfile(m_folder.path(), rows);

        m_context = initGlobals();
        m_relay = std::make_unique<ProgramRelay>(m_context, 2, m_resolver);
        m_window = std::make_unique<MainWindow>();
        m_relay->attach(*m_window);
        m_relay->loops()->configure(
            [](ServerComponent&, ClientComponent& templateClient) { templateClient.setConnectTimeout(500ms); });
        onMainWindowCreated(m_context, *m_window, path);
        m_window->setCommands(m_relay->withRefresh(WindowCommands {}));
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }

    MappingListWidget& list() { return m_window->mappingList(); }
    QString cell(int row, int column) { return list().topLevelItem(row)->text(column); }

    // The tip shown after hovering the cell, empty when none shows.
    QString cellTip(int row, int column)
    {
        // A tip hides a moment after it is told to.
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000))
            return QStringLiteral("the last tip did not hide");
        const QPoint at = list().visualRect(list().model()->index(row, column)).center();
        QHelpEvent event(QEvent::ToolTip, at, list().viewport()->mapToGlobal(at));
        QApplication::sendEvent(list().viewport(), &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    // A client of the mapping on `row`, its connect left to fail; answers
    // once the row counts the failure.
    bool failOnce(int row, const std::string& inputPort, int failures = 1)
    {
        m_clients.push_back(LoopbackPeer::connectTo(static_cast<std::uint16_t>(std::stoi(inputPort))));
        return QTest::qWaitFor([&] { return cell(row, kColumnFailedConnects) == QString::number(failures); }, 10000);
    }

    TestFolder m_folder;
    NameResolver m_resolver { NameResolver::Options { .lookUp = [](const std::string&) { return IpAddresses {}; } } };
    AppContext m_context;
    std::unique_ptr<ProgramRelay> m_relay;
    std::unique_ptr<MainWindow> m_window;
    std::deque<LoopbackPeer> m_clients;
};

std::string portText(std::uint16_t port)
{
    return std::to_string(port);
}

TEST_F(FailureTipsTest, eachFailedConnectShowsItsReasonTargetAndTime)
{
    DeadTarget dead(unusedLoopbackPort());
    ASSERT_NE(dead.port(), 0);
    LoopbackListener working("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(working.ok());
    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    const std::uint16_t selfJoined = unusedLoopbackPort();
    struct Case {
        const char* what;
        Mapping mapping;
        const char* reason;
        std::string target; // as the tip shows it
        bool joinItself = false;
    };
    const Case cases[] = {
        { "refused", { portText(unusedLoopbackPort()), "127.0.0.1", portText(refusing) }, "连接被拒绝",
            "127.0.0.1:" + portText(refusing) },
        { "a full accept queue", { portText(unusedLoopbackPort()), "127.0.0.1", portText(dead.port()) }, "连接超时",
            "127.0.0.1:" + portText(dead.port()) },
        { "itself", { portText(unusedLoopbackPort()), "127.0.0.1", portText(selfJoined) }, "连接到了自己",
            "127.0.0.1:" + portText(selfJoined), true },
        { "a name that does not resolve", { portText(unusedLoopbackPort()), "nowhere.test", portText(working.port()) },
            "地址无法解析", "nowhere.test:" + portText(working.port()) },
    };
    std::vector<Mapping> mappings;
    for (const Case& c : cases)
        mappings.push_back(c.mapping);
    const std::string workingInput = portText(unusedLoopbackPort());
    mappings.push_back({ workingInput, "127.0.0.1", portText(working.port()) });
    open(mappings);
    const int workingRow = static_cast<int>(mappings.size()) - 1;
    for (int row = 0; row < list().rowCount(); ++row)
        ASSERT_EQ(list().getRowStatus(row), StatusMapped) << row;

    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cellTip(row, kColumnFailedConnects), QString()) << "no failure yet";
        setOutboundSocketHook(c.joinItself ? bindToTarget : nullptr);
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        ASSERT_TRUE(failOnce(row, c.mapping.inputPort));
        const QString tip = cellTip(row, kColumnFailedConnects);
        EXPECT_TRUE(tip.contains(ui(c.reason))) << tip.toStdString();
        EXPECT_TRUE(tip.contains(ui(c.target.c_str()))) << tip.toStdString();
        // The local time of the failure, to the second.
        const qsizetype at = tip.indexOf(ui("时间："));
        ASSERT_GE(at, 0) << tip.toStdString();
        const QDateTime when = QDateTime::fromString(tip.mid(at + 3, 19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        EXPECT_TRUE(when.isValid()) << tip.toStdString();
        EXPECT_GE(when, before);
        EXPECT_LE(when, QDateTime::currentDateTime());
        // Nothing but the tip: the cell and the other columns as ever.
        EXPECT_EQ(cell(row, kColumnFailedConnects), "1");
        EXPECT_EQ(cell(row, kColumnTotalConnections), "1");
        EXPECT_EQ(list().getRowStatus(row), StatusMapped);
        EXPECT_EQ(cellTip(row, kColumnRemark), QString());
    }
    setOutboundSocketHook(nullptr);

    // A mapping that relays and never failed shows no failure tip.
    LoopbackPeer client = LoopbackPeer::connectTo(static_cast<std::uint16_t>(std::stoi(workingInput)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(workingRow, kColumnTotalConnections) == "1"; }, 5000));
    EXPECT_EQ(cellTip(workingRow, kColumnFailedConnects), QString());
}

std::string ownName()
{
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

TEST_F(FailureTipsTest, aRowThatCannotListenTellsWhyOnItsFace)
{
    LoopbackListener holder("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(holder.ok());
    const std::string free = portText(unusedLoopbackPort());
    open({
        { portText(holder.port()), "127.0.0.1", "9" },
        { "70000", "127.0.0.1", "9" },
        { free, "127.0.0.1", "9" },
    });
    ASSERT_EQ(list().getRowStatus(0), StatusPortConflict);
    ASSERT_EQ(list().getRowStatus(1), StatusPortConflict);
    ASSERT_EQ(list().getRowStatus(2), StatusMapped);

    // Taken, and by which program: this test's own.
    const QString taken = cellTip(0, kColumnRemark);
    EXPECT_TRUE(taken.contains(ui("已被占用"))) << taken.toStdString();
    EXPECT_TRUE(taken.contains(QString::number(holder.port()))) << taken.toStdString();
    EXPECT_TRUE(taken.contains(QString::fromStdString(ownName()))) << taken.toStdString();
    EXPECT_TRUE(taken.contains(ui("进程号 ") + QString::number(::getpid()))) << taken.toStdString();

    const QString outOfRange = cellTip(1, kColumnRemark);
    EXPECT_TRUE(outOfRange.contains(ui("“70000”不在 1～65535 之内"))) << outOfRange.toStdString();

    // A row that listens has no reason to show, nor has a cell of another
    // column on a conflicting row.
    EXPECT_EQ(cellTip(2, kColumnRemark), QString());
    EXPECT_EQ(cellTip(0, kColumnInputPort), QString());
    EXPECT_EQ(cellTip(0, kColumnFailedConnects), QString());

    // Once the holder has gone, the reason stays; the program is no longer
    // there to be named.
    holder.close();
    const QString gone = cellTip(0, kColumnRemark);
    EXPECT_TRUE(gone.contains(ui("已被占用"))) << gone.toStdString();
    EXPECT_FALSE(gone.contains(ui("进程号"))) << gone.toStdString();
}

// Over IPv6: a refused target names the address tried in its client form;
// "::" beside "0.0.0.0" on one port says it wanted every address of both
// families.
TEST_F(FailureTipsTest, failuresOfIpv6AddressesSayWhereTheyWent)
{
    if (!haveIpv6Loopback())
        GTEST_SKIP() << kNoIpv6Loopback;
    const std::string shared = portText(unusedLoopbackPort());
    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    const std::string input = portText(unusedLoopbackPort());
    open({
        { input, "::1", portText(refusing) },
        { shared, "127.0.0.1", "9", "0.0.0.0" },
        { shared, "127.0.0.1", "9", "::" },
    });
    ASSERT_EQ(list().getRowStatus(0), StatusMapped);
    ASSERT_EQ(list().getRowStatus(1), StatusMapped);
    ASSERT_EQ(list().getRowStatus(2), StatusPortConflict);

    ASSERT_TRUE(failOnce(0, input));
    const QString refused = cellTip(0, kColumnFailedConnects);
    EXPECT_TRUE(refused.contains(ui("连接被拒绝"))) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QString::fromStdString("[::1]:" + portText(refusing)))) << refused.toStdString();

    const QString taken = cellTip(2, kColumnRemark);
    EXPECT_TRUE(taken.contains(ui("已被占用"))) << taken.toStdString();
    EXPECT_TRUE(taken.contains(ui("本机所有地址（IPv6 和 IPv4）"))) << taken.toStdString();
    EXPECT_TRUE(taken.contains(ui("进程号 ") + QString::number(::getpid()))) << taken.toStdString();
}

} // namespace
