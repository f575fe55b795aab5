#include "net/socket_components.h"
#include "relay/relay_link_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class RelayLinkTableTest : public ::testing::Test, public RelayLinkOwner {
protected:
    RelayLink& addLink() { return m_table.append(copyComponent(m_templateClient), *this); }
    void linkEnded(RelayLink&, RelayedPairObserver::End) override { }

    EventLoop m_loop;
    ClientComponent m_templateClient { m_loop, ClientHandlers {} };
    RelayLinkTable m_table;
};

TEST_F(RelayLinkTableTest, freeLinksAreReusedSmallestPositionFirstWithTheirOutbound)
{
    std::vector<RelayLink*> links;
    for (int n = 1; n <= 4; ++n)
        links.push_back(&addLink());
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(links[n - 1]->position(), n);
    EXPECT_EQ(m_table.takeFree(), nullptr);

    m_table.release(*links[3]);
    m_table.release(*links[1]);
    RelayLink* reused = m_table.takeFree();
    ASSERT_EQ(reused, links[1]);
    EXPECT_EQ(&reused->outbound(), &links[1]->outbound());
    EXPECT_EQ(m_table.takeFree(), links[3]);
    EXPECT_EQ(m_table.takeFree(), nullptr);
    EXPECT_EQ(m_table.size(), 4);
}

TEST_F(RelayLinkTableTest, aLinkNamesItsClientWhileServingAndNoneOnceFree)
{
    RelayLink& link = addLink();
    EXPECT_EQ(link.client(), gbk("无"));
    EXPECT_TRUE(link.isFree());

    link.serve("10.0.0.1:7000", *parseClientText("10.0.0.1:7000"), nullptr);
    EXPECT_EQ(link.client(), "10.0.0.1:7000");
    EXPECT_EQ(link.peer(), *parseClientText("10.0.0.1:7000"));

    m_table.release(link);
    EXPECT_EQ(link.client(), gbk("无"));
    EXPECT_TRUE(link.peer().empty());
    EXPECT_EQ(link.mapping(), nullptr);
}

} // namespace
