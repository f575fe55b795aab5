/*
 * Checks the table that records which client, server and outbound component belong to each relayed
 * connection. Links are added by append, then go back and forth between free and in use through
 * release and take, keeping their position, which counts from 1. The tests look links up by
 * client, peer, outbound component or tag after such steps. The fixture's loop is only handed to
 * the components and never run, so no socket event changes a link in between.
 */
#include "net/socket_components.h"
#include "relay/relay_link_table.h"
#include "support/number_text.h"

#include <gtest/gtest.h>

namespace {

class RelayLinkTableTest : public ::testing::Test {
protected:
    // A new link in use, made the way the relay makes one: an outbound copy
    // tagged with the position it takes.
    std::int32_t addLink(ServerComponent& server, const GbkText& client)
    {
        // The tag is set before the append, while size() is still one short of the new position:
        // in an empty table the first outbound gets "1". No peer is passed in, yet the stored link
        // must carry the one its client text names.
        ClientComponent& outbound = copyComponent(m_templateClient);
        outbound.setTag(textFromInt(m_table.size() + 1));
        return m_table.append(RelayLink { client, 0, &outbound, &server, {} });
    }

    // Members are built in this order and destroyed in reverse, so the loop exists before the
    // components that take it and goes after them.
    EventLoop m_loop;
    ServerComponent m_serverA { m_loop, ServerHandlers {} };
    ServerComponent m_serverB { m_loop, ServerHandlers {} };
    ClientComponent m_templateClient { m_loop, ClientHandlers {} };
    RelayLinkTable m_table;
};

TEST_F(RelayLinkTableTest, freeLinksAreReusedSmallestPositionFirst)
{
    for (int n = 1; n <= 4; ++n)
        addLink(m_serverA, "10.0.0.1:" + std::to_string(1000 + n));
    EXPECT_FALSE(m_table.findFree().has_value());

    // Position 3 is released first, so a table that handed links out in order of release would
    // answer 3 below instead of 2.
    m_table.release(3);
    m_table.release(2);
    EXPECT_EQ(m_table.findFree(), 2);
    EXPECT_EQ(m_table.at(2).client, gbk("无"));
    EXPECT_FALSE(m_table.findByClient(&m_serverA, "10.0.0.1:1002").has_value());

    m_table.take(2, m_serverB, "10.0.0.9:5");
    EXPECT_EQ(m_table.findFree(), 3);
    EXPECT_EQ(m_table.findByClient(&m_serverB, "10.0.0.9:5"), 2);
    // Taking the last free link fills the table again without growing it: the size stays 4.
    m_table.take(3, m_serverA, "10.0.0.9:6");
    EXPECT_FALSE(m_table.findFree().has_value());
    EXPECT_EQ(m_table.size(), 4);
}

TEST_F(RelayLinkTableTest, aClientTextNamesALinkOnlyTogetherWithItsServer)
{
    // One peer connected to two mappings at once carries one client text.
    const std::int32_t first = addLink(m_serverA, "10.0.0.1:7000");
    // The two links differ only in their server, so a search by text alone would give the first
    // one for both, and would still find a link for server A after the release.
    const std::int32_t second = addLink(m_serverB, "10.0.0.1:7000");
    EXPECT_EQ(m_table.findByClient(&m_serverA, "10.0.0.1:7000"), first);
    EXPECT_EQ(m_table.findByClient(&m_serverB, "10.0.0.1:7000"), second);
    m_table.release(first);
    EXPECT_FALSE(m_table.findByClient(&m_serverA, "10.0.0.1:7000").has_value());
    EXPECT_EQ(m_table.findByClient(&m_serverB, "10.0.0.1:7000"), second);
}

// Free or in use is the link's state; the text "无" is only what a free
// link shows.
TEST_F(RelayLinkTableTest, aLinkIsFreeByItsStateAndItsOutboundNamesItOnlyInUse)
{
    const std::int32_t link = addLink(m_serverA, "10.0.0.1:1");
    // The reference is kept across release and take, because the link holds on to the same
    // outbound component when it is reused for another client and server.
    ClientComponent& outbound = *m_table.at(link).outbound;
    EXPECT_FALSE(m_table.at(link).isFree());
    EXPECT_EQ(m_table.findInUseByOutbound(outbound), link);

    m_table.release(link);
    EXPECT_TRUE(m_table.at(link).isFree());
    EXPECT_EQ(m_table.at(link).client, gbk("无"));
    EXPECT_FALSE(m_table.findInUseByOutbound(outbound).has_value()); // an event that came too late

    m_table.take(link, m_serverB, "10.0.0.2:2");
    EXPECT_EQ(m_table.findInUseByOutbound(outbound), link);
    // Another component carrying the same tag is not the link's outbound.
    ClientComponent& stranger = copyComponent(m_templateClient);
    // The tag now leads to the link's position, so the lookup has to compare the component itself
    // as well.
    stranger.setTag(outbound.tag());
    EXPECT_FALSE(m_table.findInUseByOutbound(stranger).has_value());
}

TEST_F(RelayLinkTableTest, aClientIsFoundByItsPeerAsByItsText)
{
    const std::int32_t first = addLink(m_serverA, "10.0.0.1:7000");
    const std::int32_t second = addLink(m_serverA, "192.168.100.200:65535");
    for (const std::int32_t link : { first, second }) {
        const GbkText& client = m_table.at(link).client;
        const auto peer = parseClientText(client);
        ASSERT_TRUE(peer.has_value()) << client;
        EXPECT_EQ(m_table.at(link).peer, *peer);
        EXPECT_EQ(m_table.findByClient(&m_serverA, *peer), link);
        EXPECT_EQ(m_table.findByClient(&m_serverA, client), link);
        EXPECT_FALSE(m_table.findByClient(&m_serverB, *peer).has_value());
    }
    EXPECT_TRUE(m_table.countAddress(addressOfPeer(m_table.at(second).peer), 1));
    m_table.release(second);
    // The released client had port 65535 and this text has port 1; the count goes by address
    // alone. The limit of 1 was reached before the release, so a link still counted would make
    // this true.
    EXPECT_FALSE(m_table.countAddress(addressOfPeer(*parseClientText("192.168.100.200:1")), 1));
}

TEST_F(RelayLinkTableTest, outboundTagsAreTheExactDecimalPosition)
{
    // Twelve links give tags of two digits, and make 13 the first position past the end.
    for (int n = 1; n <= 12; ++n)
        addLink(m_serverA, "10.0.0.1:" + std::to_string(n));
    struct Case {
        const char* tag;
        std::optional<std::int32_t> position;
    };
    // A lenient number reader would take "01" and "1 " for position 1. The long row of nines does
    // not fit in 32 bits and must find nothing rather than wrap to some position.
    const Case cases[] = {
        { "1", 1 },
        { "12", 12 },
        { "7", 7 },
        { "13", std::nullopt },
        { "0", std::nullopt },
        { "01", std::nullopt },
        { "-1", std::nullopt },
        { "1 ", std::nullopt },
        { "", std::nullopt },
        { "abc", std::nullopt },
        { "99999999999", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_table.findByOutboundTag(c.tag), c.position) << c.tag;
}

TEST_F(RelayLinkTableTest, limitCountsExactAddressesOfLinksInUse)
{
    addLink(m_serverA, "10.0.0.1:1");
    addLink(m_serverB, "10.0.0.1:2"); // another mapping's link counts as well
    addLink(m_serverA, "10.0.0.12:3"); // a longer address is another address
    addLink(m_serverA, "10.0.0.1:4");
    m_table.release(4); // free links never count

    struct Case {
        const char* address;
        double limit;
        bool reached;
    };
    const Case cases[] = {
        { "10.0.0.1", 2, true },
        { "10.0.0.1", 2.5, false },
        { "10.0.0.1", 3, false },
        { "10.0.0.1", 2.00000005, true }, // within the tolerance
        { "10.0.0.1", 2.000001, false },
        { "10.0.0.12", 1, true },
        { "10.0.0.12", 1.5, false },
        { "10.0.0.1", 1, true },
        { "10.0.0.2", 1, false },
        { "10.0.0.2", 1e-8, false }, // at or below 1e-7: no limit
        { "10.0.0.1", 0, false },
        { "10.0.0.1", -3, false },
        { "10.0.0", 1, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_table.countAddress(c.address, c.limit), c.reached) << c.address << " limit " << c.limit;
}

TEST_F(RelayLinkTableTest, forgettingAMappingMovesLaterPositionsDown)
{
    // Links 1 to 3 belong to the mappings of the same number; link 4 has 0, which stands for no
    // mapping.
    for (std::int32_t position : { 1, 2, 3, 0 }) {
        const std::int32_t link = addLink(m_serverA, "10.0.0.1:" + std::to_string(position));
        m_table.setMappingPosition(link, position);
    }
    // Link 2 loses its mapping and drops to 0, link 3 follows its mapping from 3 to 2, and link 1
    // lies before the gap and stays. The 0 of link 4 must not be counted down to -1.
    m_table.forgetMapping(2);
    EXPECT_EQ(m_table.at(1).mappingPosition, 1);
    EXPECT_EQ(m_table.at(2).mappingPosition, 0);
    EXPECT_EQ(m_table.at(3).mappingPosition, 2);
    EXPECT_EQ(m_table.at(4).mappingPosition, 0);
}

TEST(ClientAddressTest, isTheTextBeforeTheFirstColon)
{
    EXPECT_EQ(clientAddress("127.0.0.1:5000"), "127.0.0.1");
    // Cutting at the last colon would give "a:b" here. Without a colon the whole text is the
    // address, so an empty text gives an empty one.
    EXPECT_EQ(clientAddress("a:b:c"), "a");
    EXPECT_EQ(clientAddress("nocolon"), "nocolon");
    EXPECT_EQ(clientAddress(""), "");
}

} // namespace
