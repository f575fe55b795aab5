/*
 * Writes PortMap.ini files into a temporary folder, loads them through loadMappings and checks the
 * table, the list and the servers that result. profileText builds the content, load() puts the
 * outcome into the fixture's members, and the scenarios compare each list row with the record one
 * position higher. The members outlive a single load, so the tests also show what a repeated load
 * replaces, keeps or numbers anew. Mappings marked for auto-start open real listeners, which have
 * to be closed before the next case reuses their ports.
 */
#include "commands/load_mappings.h"
#include "net/event_loop.h"
#include "net/server_component.h"
#include "recorded_messages.h"
#include "store/memory_mapping_list.h"
#include "support/number_text.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Mapping {
    std::string port; // UTF-8 in the table below, GBK in the file
    std::string autoStart;
    std::string remark;
};

// A PortMap.ini in the Windows layout: GBK, CRLF, seven keys per number.
std::string profileText(const std::string& count, const std::vector<Mapping>& mappings)
{
    // The count is text and independent of the number of mappings, so a case can declare too many,
    // too few or no number at all.
    std::string text = gbk("[映射数量]\r\n映射总数=") + count + "\r\n" + gbk("[映射列表]\r\n");
    for (size_t i = 0; i < mappings.size(); ++i) {
        // Keys are numbered from 1, so mappings[0] is written under 输入端口1 and its companions.
        const std::string n = std::to_string(i + 1);
        const Mapping& m = mappings[i];
        text += gbk("输入地址") + n + "=127.0.0.1\r\n";
        text += gbk("输入端口") + n + "=" + m.port + "\r\n";
        text += gbk("输出地址") + n + "=127.0.0.1\r\n";
        text += gbk("输出端口") + n + "=9\r\n";
        text += gbk("映射备注") + n + "=" + gbk(m.remark) + "\r\n";
        text += gbk("自动启动") + n + "=" + gbk(m.autoStart) + "\r\n";
        text += gbk("同IP限制") + n + "=2\r\n";
    }
    return text;
}

class LoadMappingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so pattern is both template and result.
        std::string pattern = (std::filesystem::temp_directory_path() / "load-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_path = (m_folder / "PortMap.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Binary mode keeps the CRLF line ends as given, and the temporary stream is closed at the end
    // of the statement, before a load reads the file.
    void writeFile(const std::string& content) const { std::ofstream(m_path, std::ios::binary) << content; }
    void load() { m_state = loadMappings(m_path, m_table, m_list, m_template, m_messages); }

    std::filesystem::path m_folder;
    std::string m_path;
    EventLoop m_loop;
    // m_loop has to be declared before this member, since it is passed to the constructor; it is
    // also destroyed after the server.
    ServerComponent m_template { m_loop, {} };
    MappingTable m_table;
    MemoryMappingList m_list;
    RecordedMessages m_messages;
    ConfigFileState m_state;
};

TEST_F(LoadMappingsTest, scenarios)
{
    // Ports that were unused when asked for. The cases share them, which works because each case
    // closes its listeners at its end.
    const std::string free1 = textFromInt(unusedLoopbackPort());
    const std::string free2 = textFromInt(unusedLoopbackPort());
    struct Expected {
        const char* column0;
        std::int32_t status;
        bool listening;
    };
    struct Case {
        const char* what;
        bool fileExists;
        std::string count;
        std::vector<Mapping> mappings;
        std::vector<Expected> rows;
    };
    // The count decides how many rows come out: 1.9 is cut to 1, -1 and abc give none, and 3 with
    // one mapping present gives two more rows whose missing remark reads 读取失败. Auto-start needs
    // exactly 真. When two mappings claim one port, the first keeps it and the second shows
    // StatusPortConflict.
    const Case cases[] = {
        { "no file", false, "", {}, {} },
        { "auto-started and not", true, "2", { { free1, "真", "自动" }, { free2, "假", "手动" } },
            { { "自动", StatusMapped, true }, { "手动", StatusNotStarted, false } } },
        { "only the exact text counts as auto-start", true, "3",
            { { free1, "true", "a" }, { free1, "", "b" }, { free1, "读取失败", "c" } },
            { { "a", StatusNotStarted, false }, { "b", StatusNotStarted, false }, { "c", StatusNotStarted, false } } },
        { "two auto-started on one port", true, "2", { { free1, "真", "first" }, { free1, "真", "second" } },
            { { "first", StatusMapped, true }, { "second", StatusPortConflict, false } } },
        { "a count larger than present", true, "3", { { free1, "假", "only" } },
            { { "only", StatusNotStarted, false }, { "读取失败", StatusNotStarted, false },
                { "读取失败", StatusNotStarted, false } } },
        { "a count smaller than present", true, "1", { { free1, "假", "one" }, { free2, "假", "two" } },
            { { "one", StatusNotStarted, false } } },
        { "a count with a fraction", true, "1.9", { { free1, "假", "one" }, { free2, "假", "two" } },
            { { "one", StatusNotStarted, false } } },
        { "a negative count", true, "-1", { { free1, "假", "one" } }, {} },
        { "a count without digits", true, "abc", { { free1, "假", "one" } }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_path);
        if (c.fileExists)
            writeFile(profileText(c.count, c.mappings));
        // Whatever the last case left is replaced, the selection kept.
        m_list.insertRow("stale");
        // -1 means that no row is selected, and this must still hold after the load.
        m_list.selectRow(-1);
        load();

        // Asserted, because the loop below uses the list row to index both c.rows and the table.
        ASSERT_EQ(m_table.size(), static_cast<std::int32_t>(c.rows.size()));
        ASSERT_EQ(m_list.rowCount(), m_table.size());
        EXPECT_EQ(m_list.selectedRow(), -1);
        for (std::int32_t row = 0; row < m_list.rowCount(); ++row) {
            const Expected& e = c.rows[static_cast<size_t>(row)];
            const MappingRecord& record = m_table.at(row + 1);
            SCOPED_TRACE(row);
            EXPECT_EQ(m_list.cellText(row, 0), gbk(e.column0));
            EXPECT_EQ(m_list.cellText(row, 1), record.inputAddress);
            EXPECT_EQ(m_list.cellText(row, 2), record.inputPort);
            EXPECT_EQ(m_list.cellText(row, 3), record.outputAddress);
            EXPECT_EQ(m_list.cellText(row, 4), record.outputPort);
            EXPECT_EQ(m_list.cellText(row, 5), record.sameIpLimit);
            EXPECT_TRUE(m_list.cellText(row, 6).empty());
            EXPECT_EQ(m_list.getRowStatus(row), e.status);
            ASSERT_NE(record.server, nullptr);
            EXPECT_EQ(record.server->listening(), e.listening);
            // A server that is not listening reports port 0, also after a failed start on a taken
            // port.
            EXPECT_EQ(record.server->port(), e.listening ? intFromText(record.inputPort) : 0);
        }
        // Every listener of this case goes before the next one loads.
        for (std::int32_t position = 1; position <= m_table.size(); ++position)
            m_table.at(position).server->setPort(0);
    }
}

// The servers made at load carry their mapping numbers; a server made by a
// later load of the same run never reuses a tag.
TEST_F(LoadMappingsTest, serversCarryTheirNumbersAndNeverShareATag)
{
    // None of these auto-starts, so ports 1 to 3 are only text here and no privileged port is
    // opened.
    writeFile(profileText("3", { { "1", "假", "a" }, { "2", "假", "b" }, { "3", "假", "c" } }));
    load();
    ASSERT_EQ(m_table.size(), 3);
    for (std::int32_t position = 1; position <= 3; ++position) {
        EXPECT_EQ(m_table.at(position).server->tag(), textFromInt(position));
        EXPECT_EQ(m_table.at(position).server->port(), 0);
    }
    EXPECT_NE(m_table.at(1).server, m_table.at(2).server);
    // Loads the same file into the same table, so position 1 gets a server again, and its tag must
    // differ from the 1 handed out before.
    load();
    EXPECT_NE(m_table.at(1).server->tag(), "1");
}

} // namespace
