/*
 * Exercises MappingTable: positions counted from 1, server tags and the look-up by tag. The
 * fixture copies a template server for each record, takes the tag from the table's newServerTag
 * and only then appends, so a tag is drawn before its record is in the table. The tests remove,
 * append or clear and check that positions move while tags stay with their servers.
 */
#include "net/socket_components.h"
#include "store/mapping_table.h"
#include "support/number_text.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

// Makes records the way the load and Add do: a server copy, tagged, idle.
class MappingTableTest : public ::testing::Test {
protected:
    MappingRecord record(const char* remark, std::int32_t number)
    {
        MappingRecord r;
        r.inputAddress = "127.0.0.1";
        r.inputPort = "8000";
        r.outputAddress = "127.0.0.1";
        r.outputPort = "9000";
        r.remark = gbk(remark);
        r.autoStart = textFromBool(false);
        r.sameIpLimit = "";
        r.server = &copyComponent(m_template);
        // The number is only a wish: newServerTag gives it back while it was never used and
        // another one otherwise, so the tests read the tag from the server.
        r.server->setTag(m_table.newServerTag(number));
        r.server->setPort(0);
        return r;
    }

    void load(int count)
    {
        for (int n = 1; n <= count; ++n)
            m_table.append(record("映射", n));
    }

    // The template is built on the loop, so the loop must stay declared first; members are made in
    // this order and destroyed in reverse.
    EventLoop m_loop;
    ServerComponent m_template { m_loop, ServerHandlers {} };
    MappingTable m_table;
};

TEST_F(MappingTableTest, emptyTableFindsNothingAndRemovesNothing)
{
    EXPECT_EQ(m_table.size(), 0);
    EXPECT_FALSE(m_table.findByServerTag("1").has_value());
    m_table.removeAt(1);
    EXPECT_EQ(m_table.size(), 0);
}

TEST_F(MappingTableTest, removalKeepsTagsAndMovesLaterRecordsUp)
{
    load(3);
    ServerComponent* third = m_table.at(3).server;
    m_table.removeAt(2);

    ASSERT_EQ(m_table.size(), 2);
    EXPECT_EQ(m_table.at(1).server->tag(), "1");
    EXPECT_EQ(m_table.at(2).server, third);
    EXPECT_EQ(m_table.at(2).server->tag(), "3");
    EXPECT_EQ(m_table.findByServerTag("3"), 2);
    EXPECT_FALSE(m_table.findByServerTag("2").has_value());
}

TEST_F(MappingTableTest, addAfterRemovalGetsATagNeverGivenBefore)
{
    load(3);
    m_table.removeAt(2);
    // Add numbers the new mapping rows + 1 = 3, a tag position 2 already carries.
    m_table.append(record("新", m_table.size() + 1));

    const GbkText newTag = m_table.at(3).server->tag();
    EXPECT_NE(newTag, "1");
    EXPECT_NE(newTag, "2");
    EXPECT_NE(newTag, "3");
    EXPECT_EQ(newTag, "4");
    EXPECT_EQ(m_table.findByServerTag("3"), 2);
    EXPECT_EQ(m_table.findByServerTag(newTag), 3);
}

TEST_F(MappingTableTest, freeNumberKeepsItsOwnTag)
{
    load(2);
    m_table.append(record("新", 3));
    EXPECT_EQ(m_table.at(3).server->tag(), "3");
}

TEST_F(MappingTableTest, tagsStayUniqueAcrossClear)
{
    load(2);
    m_table.clear();
    EXPECT_EQ(m_table.size(), 0);
    // Clearing drops the rows but not the memory of tags given: "1" and "2" are used up, so a wish
    // for 1 yields "3".
    EXPECT_EQ(m_table.newServerTag(1), "3");
}

TEST_F(MappingTableTest, findByServerTagTakesFirstExactMatch)
{
    load(2);
    // Two servers with the same tag cannot arise in a run; the look-up still
    // answers the first one, and the second once the first is gone.
    MappingRecord twin = record("双", 3);
    // record() drew "3"; it is overwritten before append, so the record enters the table already
    // carrying "2". Once position 2 is removed the twin moves from 3 to 2, and only the server
    // pointer tells the two answers apart.
    twin.server->setTag("2");
    m_table.append(twin);
    EXPECT_EQ(m_table.findByServerTag("2"), 2);
    m_table.removeAt(2);
    EXPECT_EQ(m_table.findByServerTag("2"), 2);
    EXPECT_EQ(m_table.at(2).server, twin.server);
    // Exact, byte for byte.
    EXPECT_FALSE(m_table.findByServerTag("02").has_value());
    EXPECT_FALSE(m_table.findByServerTag("2 ").has_value());
    EXPECT_FALSE(m_table.findByServerTag("").has_value());
}

// The index must answer what a scan from position 1 answers after any mix of
// appends, removals at the front, middle and end, and a clear.
TEST_F(MappingTableTest, tagLookUpAgreesWithAScanAcrossChanges)
{
    auto scan = [this](const GbkText& tag) -> std::optional<std::int32_t> {
        for (std::int32_t k = 1; k <= m_table.size(); ++k)
            if (m_table.at(k).server->tag() == tag)
                return k;
        return std::nullopt;
    };
    auto agrees = [&](const char* step) {
        // The run makes 40 + 10 + 3 = 53 records, so numbers up to 70 include ones without a
        // record, where both sides must answer nullopt. A failed ASSERT leaves only this lambda;
        // the later steps still run.
        for (std::int64_t t = 0; t <= 70; ++t) {
            const GbkText tag = textFromInt(t);
            ASSERT_EQ(m_table.findByServerTag(tag), scan(tag)) << step << " tag " << t;
        }
    };

    load(40);
    agrees("load");
    // Each position counts after the removals before it: the tags that go are 1, 21, 40 (by then
    // the last row), 6 and 7, leaving 35 rows.
    for (std::int32_t k : { 1, 20, 38, 5, 5 })
        m_table.removeAt(k);
    agrees("removals");
    // The first wish is 36, a tag a loaded record still holds, so from here on tags and positions
    // drift apart.
    for (int n = 0; n < 10; ++n)
        m_table.append(record("新", m_table.size() + 1));
    agrees("appends after removals");
    while (m_table.size() > 30)
        m_table.removeAt(m_table.size());
    agrees("removals at the end");
    m_table.clear();
    agrees("clear");
    load(3);
    agrees("reload");
}

TEST_F(MappingTableTest, removeOutsideRangeDoesNothing)
{
    load(2);
    for (std::int32_t k : { 0, -1, 3, 100 })
        m_table.removeAt(k);
    EXPECT_EQ(m_table.size(), 2);
}

TEST_F(MappingTableTest, appendStoresACopyAndAtChangesInPlace)
{
    MappingRecord r = record("甲", 1);
    m_table.append(r);
    r.remark = "changed";
    EXPECT_EQ(m_table.at(1).remark, gbk("甲"));

    // 2^32 + 5 = 4294967301; a counter cut to 32 bits would read 5.
    m_table.at(1).bytesFromClients = (std::int64_t { 1 } << 32) + 5;
    m_table.at(1).remark = gbk("乙");
    EXPECT_EQ(m_table.at(1).bytesFromClients, 4294967301);
    EXPECT_EQ(m_table.at(1).remark, gbk("乙"));
}

TEST(MappingRecordTest, onlyTheExactTrueTextStartsAutomatically)
{
    struct Case {
        GbkText text;
        bool expected;
    };
    const Case cases[] = {
        { gbk("真"), true },
        { gbk("假"), false },
        { gbk("读取失败"), false },
        { "", false },
        { "true", false },
        { gbk("真 "), false },
        { gbk("真真"), false },
    };
    for (const Case& c : cases) {
        MappingRecord r;
        r.autoStart = c.text;
        EXPECT_EQ(r.startsAutomatically(), c.expected) << utf8FromGbk(c.text);
    }
}

} // namespace
