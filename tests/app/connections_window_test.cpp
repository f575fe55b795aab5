// "查看连接" on the real window over real sockets: the connections of a
// mapping with their addresses, bytes and states, "断开", the window after
// its mapping is deleted, and the last failed connect in its status line.
#include "auto_started_profile.h"
#include "program_window_test.h"

#include "app/connection_words.h"
#include "app/connections_model.h"
#include "app/connections_window.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/startup.h"
#include "app/window_command_set.h"
#include "store/config_file.h"
#include "support/gbk_text.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/loopback_peer.h"
#include "testing/test_bytes.h"
#include "testing/test_folder.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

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
    std::uint16_t inputPort = 0;
    std::uint16_t outputPort = 0;
};

// The program's window, its commands and its relay on two loops, over a
// PortMap.ini of auto-started mappings.
class ConnectionsWindowTest : public ProgramWindowTest {
protected:
    void TearDown() override
    {
        closeWindow();
        releaseGlobals(m_context);
    }

    void open(const std::vector<Mapping>& mappings)
    {
        std::vector<AutoStartedMapping> rows;
        for (const Mapping& m : mappings)
            rows.push_back({ .inputPort = std::to_string(m.inputPort), .outputPort = std::to_string(m.outputPort) });
        const GbkText path = writeAutoStartedProfile(m_folder.path(), rows);

        openWindow(path);
        if (HasFatalFailure())
            return;
        for (int row = 0; row < list().rowCount(); ++row)
            ASSERT_EQ(list().getRowStatus(row), StatusMapped) << row;
    }

    MappingListWidget& list() { return m_window->mappingList(); }
    QString cell(int row, int column) { return list().topLevelItem(row)->text(column); }
    QAction& menuItem(const char* text)
    {
        for (QAction* action : m_window->mappingMenu().actions())
            if (action->text() == ui(text))
                return *action;
        throw std::runtime_error("no such menu item");
    }

    // "查看连接" on the row, as the user chooses it: the window it opened.
    ConnectionsWindow* openConnections(int row)
    {
        const QRect rect = list().visualItemRect(list().topLevelItem(row));
        QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, rect.center());
        menuItem("查看连接").trigger();
        ConnectionsWindow* window = m_relay->connectionsWindow(row + 1);
        if (window == nullptr || !QTest::qWaitForWindowExposed(window))
            return nullptr;
        return window;
    }

    // Pumps every peer until `done` holds, with the window's events handled.
    template <typename Done> bool waitFor(Done done, int milliseconds = 10000)
    {
        return QTest::qWaitFor(
            [&] {
                for (LoopbackPeer& peer : m_peers)
                    peer.pump();
                return done();
            },
            milliseconds);
    }

    // A client of the mapping at `row`, relayed to `target` once accepted there.
    std::pair<LoopbackPeer*, LoopbackPeer*> relayed(std::uint16_t inputPort, LoopbackListener& target)
    {
        LoopbackPeer& client = m_peers.emplace_back(LoopbackPeer::connectTo(inputPort));
        std::optional<LoopbackPeer> far;
        if (!waitFor([&] { return (far = target.accept()).has_value(); }))
            throw std::runtime_error("the relay never reached the target");
        return { &client, &m_peers.emplace_back(std::move(*far)) };
    }

    static QString shown(ConnectionsWindow& window, int row, int column)
    {
        return window.model().index(row, column).data().toString();
    }
    static void clickRow(ConnectionsWindow& window, int row)
    {
        QTableView& view = window.connectionList();
        const QRect rect = view.visualRect(window.model().index(row, 0));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rect.center());
    }

    TestFolder m_folder;
    std::deque<LoopbackPeer> m_peers;
};

TEST_F(ConnectionsWindowTest, listsEachConnectionWithItsAddressesBytesAndState)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::uint16_t input = unusedLoopbackPort();
    open({ { input, target.port() } });

    struct Case {
        const char* what;
        std::size_t fromClient;
        std::size_t fromTarget;
        bool clientEnds;
        bool targetEnds;
        const char* state;
    };
    const Case cases[] = {
        { "relaying", 1500, 250, false, false, "正在转发" },
        { "the client finished sending", 1000, 300, true, false, "客户端已发送完毕" },
        { "the target finished sending", 20, 700, false, true, "目标已发送完毕" },
    };
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> pairs;
    for (const Case& c : cases) {
        auto [client, far] = relayed(input, target);
        client->send(randomBytes(c.fromClient, 1));
        far->send(randomBytes(c.fromTarget, 2));
        if (c.clientEnds)
            client->endAfterSending();
        if (c.targetEnds)
            far->endAfterSending();
        pairs.emplace_back(client, far);
    }
    // Everything has gone through before the window looks.
    ASSERT_TRUE(waitFor([&] {
        for (std::size_t n = 0; n < pairs.size(); ++n)
            if (pairs[n].first->received.size() != cases[n].fromTarget
                || pairs[n].second->received.size() != cases[n].fromClient)
                return false;
        return true;
    }));

    ConnectionsWindow* window = openConnections(0);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->windowTitle().contains(ui("m1"))) << window->windowTitle().toStdString();
    const QString targetText = QStringLiteral("127.0.0.1:%1").arg(target.port());
    ASSERT_TRUE(waitFor([&] {
        if (window->model().rowCount() != static_cast<int>(std::size(cases)))
            return false;
        for (int row = 0; row < window->model().rowCount(); ++row)
            if (shown(*window, row, kConnectionStage) != ui(cases[row].state))
                return false;
        return true;
    })) << window->model().rowCount();

    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(*window, row, kConnectionClient), QString::fromStdString(pairs[row].first->clientText()));
        EXPECT_EQ(shown(*window, row, kConnectionTarget), targetText);
        EXPECT_EQ(shown(*window, row, kConnectionFamily), QStringLiteral("IPv4"));
        const QDateTime since
            = QDateTime::fromString(shown(*window, row, kConnectionSince), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        EXPECT_TRUE(since.isValid());
        EXPECT_GE(since, before);
        EXPECT_LE(since, QDateTime::currentDateTime());
        EXPECT_EQ(shown(*window, row, kConnectionFromClient), QString::number(c.fromClient / 1000.0, 'g', 13) + "kb");
        EXPECT_EQ(shown(*window, row, kConnectionFromTarget), QString::number(c.fromTarget / 1000.0, 'g', 13) + "kb");
    }
    EXPECT_EQ(window->statusLine().text(), ui("共 3 个连接"));
    for (int column = 0; column < kConnectionColumnCount; ++column)
        EXPECT_EQ(window->model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
            connectionColumnHead(column));

    // A refresh keeps the selection on its connection while others come
    // and go around it.
    clickRow(*window, 1);
    relayed(input, target);
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 4; }));
    pairs[0].first->reset();
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 3; }));
    const QModelIndexList selected = window->connectionList().selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(
        shown(*window, selected[0].row(), kConnectionClient), QString::fromStdString(pairs[1].first->clientText()));
}

TEST_F(ConnectionsWindowTest, disconnectEndsTheSelectedConnectionAsItsClientLeaving)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::uint16_t input = unusedLoopbackPort();
    open({ { input, target.port() } });
    auto [first, firstFar] = relayed(input, target);
    auto [second, secondFar] = relayed(input, target);

    ConnectionsWindow* window = openConnections(0);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 2; }));
    EXPECT_FALSE(window->disconnectButton().isEnabled()) << "nothing selected yet";
    clickRow(*window, 0);
    ASSERT_EQ(shown(*window, 0, kConnectionClient), QString::fromStdString(first->clientText()));
    ASSERT_TRUE(window->disconnectButton().isEnabled());
    QTest::mouseClick(&window->disconnectButton(), Qt::LeftButton);

    // Both ends of the first go; the second relays on.
    ASSERT_TRUE(waitFor([&] { return first->endOfStream && firstFar->endOfStream; }));
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 1; }));
    EXPECT_EQ(shown(*window, 0, kConnectionClient), QString::fromStdString(second->clientText()));
    EXPECT_EQ(window->statusLine().text(), ui("共 1 个连接"));
    EXPECT_FALSE(window->disconnectButton().isEnabled()) << "its selection went with it";
    second->send(randomBytes(100, 3));
    ASSERT_TRUE(waitFor([&] { return secondFar->received.size() == 100; }));
    EXPECT_FALSE(second->endOfStream);

    // Counted as a client that left: one fewer current, the totals stay,
    // nothing failed or refused.
    ASSERT_TRUE(waitFor([&] { return cell(0, kColumnCurrentConnections) == "1"; }, 3000));
    EXPECT_EQ(cell(0, kColumnTotalConnections), "2");
    EXPECT_EQ(cell(0, kColumnRejectedConnections), "");
    EXPECT_EQ(cell(0, kColumnFailedConnects), "");
}

TEST_F(ConnectionsWindowTest, closesItselfWhenItsMappingIsDeleted)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const std::uint16_t first = unusedLoopbackPort();
    const std::uint16_t second = unusedLoopbackPort();
    open({ { first, target.port() }, { second, target.port() } });
    auto [client, far] = relayed(second, target);

    QPointer<ConnectionsWindow> ofFirst = openConnections(0);
    QPointer<ConnectionsWindow> ofSecond = openConnections(1);
    ASSERT_TRUE(ofFirst && ofSecond);
    ASSERT_TRUE(waitFor([&] { return ofSecond->model().rowCount() == 1; }));

    // The second moves up to row 0 and its window follows it.
    const QRect rect = list().visualItemRect(list().topLevelItem(0));
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, rect.center());
    menuItem("删除").trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ofFirst.isNull(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_commands->commands().workers().running() == 0; }, 10000));
    ASSERT_EQ(list().rowCount(), 1);
    ASSERT_FALSE(ofSecond.isNull());
    EXPECT_EQ(m_relay->connectionsWindow(1), ofSecond.data());
    EXPECT_TRUE(ofSecond->windowTitle().contains(ui("m2")));
    client->send(randomBytes(42, 4));
    ASSERT_TRUE(waitFor([&] { return shown(*ofSecond, 0, kConnectionFromClient) == QStringLiteral("0.042kb"); }));

    // Deleting the last one closes its window too.
    menuItem("删除").trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ofSecond.isNull(); }, 10000));
    EXPECT_TRUE(waitFor([&] { return client->endOfStream && far->endOfStream; }));
}

TEST_F(ConnectionsWindowTest, followsAModifyOfItsMapping)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    LoopbackListener moved("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok() && moved.ok());
    const std::uint16_t input = unusedLoopbackPort();
    open({ { input, target.port() } });
    auto [before, beforeFar] = relayed(input, target);
    ConnectionsWindow* window = openConnections(0);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 1; }));

    // 修改 with a new remark and output port, as the user makes it.
    const QRect rect = list().visualItemRect(list().topLevelItem(0));
    QTest::mouseDClick(list().viewport(), Qt::LeftButton, {}, rect.center());
    m_window->remarkEdit().setText(QStringLiteral("renamed"));
    m_window->outputPortEdit().setText(QString::number(moved.port()));
    QTest::mouseClick(m_window->findChild<QPushButton*>(ui("按钮67")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_commands->commands().workers().running() == 0; }, 10000));
    ASSERT_EQ(cell(0, kColumnRemark), QStringLiteral("renamed"));
    // Modify probes the port, which the mapping's own listener answers: the
    // probe is relayed like any client, to the new target, and ends there.
    std::optional<LoopbackPeer> probed;
    ASSERT_TRUE(waitFor([&] { return (probed = moved.accept()).has_value(); }));
    probed->close();
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 1; }));

    // The same window shows the mapping as it is now: the connection made
    // before stays where it went, the next goes to the new target.
    auto [after, afterFar] = relayed(input, moved);
    ASSERT_TRUE(waitFor([&] { return window->model().rowCount() == 2; }));
    EXPECT_EQ(m_relay->connectionsWindow(1), window);
    EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("renamed"))) << window->windowTitle().toStdString();
    EXPECT_EQ(shown(*window, 0, kConnectionClient), QString::fromStdString(before->clientText()));
    EXPECT_EQ(shown(*window, 0, kConnectionTarget), QStringLiteral("127.0.0.1:%1").arg(target.port()));
    EXPECT_EQ(shown(*window, 1, kConnectionClient), QString::fromStdString(after->clientText()));
    EXPECT_EQ(shown(*window, 1, kConnectionTarget), QStringLiteral("127.0.0.1:%1").arg(moved.port()));
}

TEST_F(ConnectionsWindowTest, statusLineShowsTheLastFailedConnect)
{
    LoopbackListener target("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(target.ok());
    const RefusingPort held;
    const std::uint16_t refusing = held.port();
    const std::uint16_t failing = unusedLoopbackPort();
    const std::uint16_t working = unusedLoopbackPort();
    open({ { failing, refusing }, { working, target.port() } });

    m_peers.emplace_back(LoopbackPeer::connectTo(failing));
    ASSERT_TRUE(waitFor([&] { return cell(0, kColumnFailedConnects) == "1"; }));
    ConnectionsWindow* window = openConnections(0);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitFor([&] { return !window->statusLine().text().isEmpty(); }));
    const QString status = window->statusLine().text();
    EXPECT_TRUE(status.startsWith(ui("共 0 个连接"))) << status.toStdString();
    EXPECT_TRUE(status.contains(ui("连接被拒绝"))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("127.0.0.1:%1").arg(refusing))) << status.toStdString();
    EXPECT_FALSE(status.contains(QLatin1Char('\n'))) << "one line";

    // A mapping that never failed shows its count alone.
    ConnectionsWindow* other = openConnections(1);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(waitFor([&] { return !other->statusLine().text().isEmpty(); }));
    EXPECT_EQ(other->statusLine().text(), ui("共 0 个连接"));

    // Esc closes it, and the main window stays.
    QPointer<ConnectionsWindow> closing = other;
    QTest::keyClick(&other->connectionList(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, 5000));
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_EQ(m_relay->connectionsWindow(2), nullptr);
}

TEST(ConnectionsWindowTitle, namesTheMappingWithItsAddressesAsTyped)
{
    struct Case {
        const char* input;
        const char* output;
        const char* shown;
    };
    const Case cases[] = {
        { "127.0.0.1", "localhost", "（127.0.0.1:80 → localhost:8080）" },
        { "::", "::1", "（[::]:80 → [::1]:8080）" },
        { "[::1]", "fe80::1%eth0", "（[::1]:80 → [fe80::1%eth0]:8080）" },
    };
    for (const Case& c : cases) {
        MappingRecord mapping;
        mapping.remark = "web";
        mapping.inputAddress = c.input;
        mapping.inputPort = "80";
        mapping.outputAddress = c.output;
        mapping.outputPort = "8080";
        EXPECT_EQ(connectionsWindowTitle(mapping), ui("查看连接 - web") + ui(c.shown)) << c.input;
    }
}

} // namespace
