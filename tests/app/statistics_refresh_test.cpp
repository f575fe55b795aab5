#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/statistics_refresh.h"
#include "net/server_component.h"
#include "relay/relay_columns.h"
#include "store/memory_mapping_list.h"
#include "support/number_text.h"

#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(KbTextTest, showsThousandsOfBytesWithUpToThirteenDigits)
{
    struct Case {
        std::int64_t total;
        const char* text;
    };
    // The total is divided by 1000, not 1024, and trailing zeros go: 65536 gives 65.536 and 1500
    // gives 1.5. Thirteen significant digits are kept, so 9999999999999000 still prints in full,
    // while 12345678901234567, or 12345678901234.567 thousands, loses its last digits and reads
    // 1.234567890123e+13.
    const Case cases[] = {
        { 0, "0kb" },
        { 1, "0.001kb" },
        { 999, "0.999kb" },
        { 1000, "1kb" },
        { 1500, "1.5kb" },
        { 250, "0.25kb" },
        { 65536, "65.536kb" },
        { 1048576, "1048.576kb" },
        { 1234567890, "1234567.89kb" },
        // Past 2^32 nothing wraps.
        { 4294967295, "4294967.295kb" },
        { 4294967296, "4294967.296kb" },
        { 4294967297, "4294967.297kb" },
        { 5000000000, "5000000kb" },
        { 9999999999999000, "9999999999999kb" },
        // 1e13 and more take the exponent form.
        { 10000000000000000, "1e+13kb" },
        { 12345678901234567, "1.234567890123e+13kb" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(kbText(c.total), c.text) << c.total;
}

class StatisticsRefreshTest : public ::testing::Test {
protected:
    // Record and row are appended together, so list row n belongs to table position n + 1; rows
    // count from 0 and positions from 1.
    void add(std::int64_t fromClients, std::int64_t fromTargets, std::int32_t current)
    {
        MappingRecord record;
        record.remark = "m";
        record.bytesFromClients = fromClients;
        record.bytesFromTargets = fromTargets;
        record.currentConnections = current;
        m_table.append(record);
        m_list.insertRow(record.remark);
    }
    // Columns 9, 10 and 6 of a row.
    std::string shown(std::int32_t row) const
    {
        return m_list.cellText(row, kColumnBytesFromClients) + " " + m_list.cellText(row, kColumnBytesFromTargets) + " "
            + m_list.cellText(row, kColumnCurrentConnections);
    }

    MappingTable m_table;
    MemoryMappingList m_list;
    // Declared last because members are built in declaration order and this one is given the other
    // two. Later changes to them are seen by the next refresh.
    StatisticsRefresh m_refresh { m_table, m_list };
};

TEST_F(StatisticsRefreshTest, everyRowShowsItsTotalsAndCurrentCount)
{
    add(1500, 250, 1);
    add(0, 0, 0); // never started
    // The shift needs the 64-bit operand, since 33 exceeds the width of an int. 2^33 is 8589934592
    // bytes, hence 8589934.592kb below.
    add(std::int64_t { 1 } << 33, 65536, 7);
    m_refresh.refreshStatistics();
    EXPECT_EQ(shown(0), "1.5kb 0.25kb 1");
    EXPECT_EQ(shown(1), "0kb 0kb 0");
    EXPECT_EQ(shown(2), "8589934.592kb 65.536kb 7");
    // Nothing else on the row is touched.
    for (std::int32_t column : { 1, 2, 3, 4, 5, 7, 8, 11 })
        EXPECT_EQ(m_list.cellText(0, column), "") << column;
}

TEST_F(StatisticsRefreshTest, theCurrentCountFollowsConnectionsThatEnded)
{
    add(0, 0, 2);
    m_refresh.refreshStatistics();
    // The relay wrote a higher count as a connection came; it wrote nothing
    // when two ended.
    m_table.at(1).currentConnections = 3;
    m_list.setCellText(0, kColumnCurrentConnections, "3");
    // Only the record changes here, so the cell still reads 3 and the 1 expected below has to come
    // from the refresh.
    m_table.at(1).currentConnections = 1;
    m_refresh.refreshStatistics();
    EXPECT_EQ(shown(0), "0kb 0kb 1");
}

TEST_F(StatisticsRefreshTest, onlyTotalsThatChangedAreWrittenAgain)
{
    for (int n = 0; n < 3; ++n)
        add(n, n, n);
    m_refresh.refreshStatistics();
    // Three rows with three cells each. The zero totals of row 0 count too: the first refresh
    // fills blank cells whatever the value.
    EXPECT_EQ(m_list.cellWrites(), 9);

    m_list.resetCellWrites();
    m_refresh.refreshStatistics();
    EXPECT_EQ(m_list.cellWrites(), 3); // the current counts only

    m_list.resetCellWrites();
    m_table.at(2).bytesFromTargets += 1000;
    m_refresh.refreshStatistics();
    // Three current counts plus the one total that changed. Position 2 is row 1, whose 1 byte from
    // targets became 1001, shown as 1.001kb.
    EXPECT_EQ(m_list.cellWrites(), 4);
    EXPECT_EQ(shown(1), "0.001kb 1.001kb 1");
}

TEST_F(StatisticsRefreshTest, rowsThatMovedAreWrittenAfresh)
{
    add(100, 100, 0);
    add(200, 200, 0);
    m_refresh.refreshStatistics();
    // Delete the first and add one with the same totals as the row that now
    // stands where the new one was: same size, other rows.
    m_table.removeAt(1);
    m_list.deleteRow(0);
    // The new row 1 has blank cells but the same 200 and 200 that row 1 showed before the
    // deletion. Comparing totals by row number alone would find no change and leave it blank.
    add(200, 200, 0);
    m_refresh.refreshStatistics();
    EXPECT_EQ(shown(0), "0.2kb 0.2kb 0");
    EXPECT_EQ(shown(1), "0.2kb 0.2kb 0");
}

TEST_F(StatisticsRefreshTest, anEmptyTableWritesNothing)
{
    m_refresh.refreshStatistics();
    EXPECT_EQ(m_list.cellWrites(), 0);
}

// Blocking helpers for the window test: the peers run on their own threads
// while the window's event loop runs the relay.
int listenOnLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, which lets the system pick a free one; getsockname
    // reads it back below.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A failed socket call ends here as well, since bind rejects descriptor -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return -1;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// As a user would: a mapping to a local service, a client through it, and
// the columns moving with the window's own timer.
TEST(StatisticsRefreshWindowTest, aRelayedExchangeShowsInTheColumns)
{
    AppContext context = initGlobals();
    {
        ProgramRelay relay(context, 2);
        MainWindow window;
        relay.attach(window);
        window.setCommands(relay.withRefresh({}));

        std::uint16_t targetPort = 0;
        const int targetListener = listenOnLoopback(targetPort);
        ASSERT_GE(targetListener, 0);
        boundBlockingWaits(targetListener); // accept gives up too
        MappingRecord record;
        record.outputAddress = "127.0.0.1";
        record.outputPort = std::to_string(targetPort);
        record.remark = "web";
        record.server = &copyComponent(window.templateServer());
        record.server->setTag(context.mappingTable->newServerTag(1));
        // In the table before it listens, as the load and Add do it.
        context.mappingTable->append(record);
        window.mappingList().insertRow(record.remark);
        ServerComponent& server = *context.mappingTable->at(1).server;
        std::uint16_t inputPort = 0;
        // A port free a moment ago; tests running beside this one may take it
        // first, so try another then.
        for (int attempt = 0; attempt < 20 && !server.listening(); ++attempt) {
            inputPort = unusedLoopbackPort();
            server.setPort(inputPort);
        }
        ASSERT_TRUE(server.listening());

        std::string request;
        std::thread target([&] {
            const int fd = ::accept(targetListener, nullptr, nullptr);
            if (fd < 0)
                return;
            boundBlockingWaits(fd);
            request = readToEnd(fd);
            ::send(fd, "world!!", 7, MSG_NOSIGNAL);
            ::close(fd);
        });
        std::string reply;
        std::atomic<bool> done = false;
        std::thread client([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            boundBlockingWaits(fd);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(inputPort);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                ::send(fd, "hello", 5, MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                reply = readToEnd(fd);
            }
            ::close(fd);
            done = true;
        });

        MappingListWidget& list = window.mappingList();
        auto cell = [&](int column) { return list.topLevelItem(0)->text(column); };
        const bool shown = QTest::qWaitFor(
            [&] {
                return done && cell(kColumnBytesFromClients) == "0.005kb" && cell(kColumnBytesFromTargets) == "0.007kb"
                    && cell(kColumnCurrentConnections) == "0";
            },
            10000);
        client.join();
        target.join();
        ::close(targetListener);
        EXPECT_TRUE(shown);
        EXPECT_EQ(request, "hello");
        EXPECT_EQ(reply, "world!!");
        EXPECT_EQ(cell(kColumnTotalConnections), "1");
        EXPECT_EQ(context.mappingTable->at(1).currentConnections, 0);
        bool linksFree = true;
        relay.loops()->runOnEach([&](std::size_t, LoopRelay& loop) {
            for (std::int32_t k = 1; k <= loop.links().size(); ++k)
                linksFree = linksFree && loop.links().at(k).isFree();
        });
        EXPECT_TRUE(linksFree);
    }
    releaseGlobals(context);
}

} // namespace
