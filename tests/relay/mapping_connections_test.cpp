// The connections of one mapping gathered from every loop, and their
// closing by id, on real sockets.
#include "relay_on_sockets.h"

#include "relay/mapping_connections.h"

#include <algorithm>
#include <optional>
#include <set>

namespace {

using namespace std::chrono_literals;

class MappingConnectionsTest : public RelayOnSockets, public ::testing::WithParamInterface<std::size_t> {
protected:
    MappingConnectionsTest()
        : RelayOnSockets(GetParam())
    {
    }

    // What the loops answer for the mapping at `position`, once all did.
    std::vector<ConnectionView> connectionsOf(std::int32_t position)
    {
        std::optional<std::vector<ConnectionView>> answer;
        m_connections.collect(*mapping(position).server, [&](std::vector<ConnectionView> views) { answer = views; });
        if (!waitFor([&] { return answer.has_value(); }))
            throw std::runtime_error("no answer from the loops");
        return *answer;
    }

    MappingConnections m_connections { m_relay, [this](std::function<void()> task) { m_loop.post(std::move(task)); } };
};

TEST_P(MappingConnectionsTest, gathersTheMappingsConnectionsFromEveryLoopOldestFirst)
{
    LoopbackListener target;
    DeadTarget dead(unusedLoopbackPort());
    ASSERT_NE(dead.port(), 0);
    const std::int32_t shown = addMapping(target);
    const std::int32_t other = addMapping(target);
    const std::int32_t unanswered = addMapping(std::to_string(dead.port()));
    std::vector<std::pair<LoopbackPeer*, LoopbackPeer*>> pairs;
    for (int n = 0; n < 6; ++n) {
        pairs.push_back(relayedPair(shown, target));
        pairs.back().first->send(randomBytes(100 + static_cast<std::size_t>(n), 1));
        pairs.back().second->send(randomBytes(10 + static_cast<std::size_t>(n), 2));
        relayedPair(other, target);
    }
    pairs[4].first->endAfterSending();
    pairs[5].second->endAfterSending();
    LoopbackPeer& waiting = connectClient(unanswered);
    ASSERT_TRUE(waitFor([&] {
        for (std::size_t n = 0; n < pairs.size(); ++n)
            if (pairs[n].second->received.size() != 100 + n || pairs[n].first->received.size() != 10 + n)
                return false;
        return linkOf(waiting).has_value();
    }));

    const std::vector<ConnectionView> views = connectionsOf(shown);
    ASSERT_EQ(views.size(), pairs.size());
    const GbkText targetText = "127.0.0.1:" + std::to_string(target.port());
    std::set<std::uint64_t> serials;
    for (std::size_t n = 0; n < views.size(); ++n) {
        SCOPED_TRACE(n);
        const ConnectionView& view = views[n];
        EXPECT_EQ(view.client, pairs[n].first->clientText());
        EXPECT_EQ(view.target, targetText);
        EXPECT_EQ(view.bytesFromClient, static_cast<std::int64_t>(100 + n));
        EXPECT_EQ(view.bytesFromTarget, static_cast<std::int64_t>(10 + n));
        EXPECT_LE(view.since, std::chrono::system_clock::now());
        EXPECT_LT(view.id.loop, loops());
        const auto link = linkOf(*pairs[n].first, shown);
        ASSERT_TRUE(link);
        EXPECT_EQ(view.id.loop, link->loop);
        EXPECT_EQ(view.id.link, link->position);
        serials.insert(view.id.serial);
        if (n > 0) {
            EXPECT_LT(views[n - 1].id.serial, view.id.serial);
        }
    }
    EXPECT_EQ(serials.size(), views.size());
    EXPECT_EQ(views[0].stage, ConnectionStage::relaying);
    EXPECT_EQ(views[4].stage, ConnectionStage::clientFinished);
    EXPECT_EQ(views[5].stage, ConnectionStage::targetFinished);

    const std::vector<ConnectionView> connecting = connectionsOf(unanswered);
    ASSERT_EQ(connecting.size(), 1U);
    EXPECT_EQ(connecting[0].stage, ConnectionStage::connecting);
    EXPECT_EQ(connecting[0].client, waiting.clientText());
    EXPECT_EQ(connecting[0].target, "");
}

TEST_P(MappingConnectionsTest, aDisconnectClosesTheConnectionItNamesAndNoLaterOne)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [gone, goneFar] = relayedPair(position, target);
    const std::vector<ConnectionView> before = connectionsOf(position);
    ASSERT_EQ(before.size(), 1U);
    const ConnectionId ended = before[0].id;
    gone->reset();
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));

    // Every loop's links are free: on one loop the next client takes the
    // same link.
    auto [client, far] = relayedPair(position, target);
    const std::vector<ConnectionView> now = connectionsOf(position);
    ASSERT_EQ(now.size(), 1U);
    const ConnectionId live = now[0].id;
    EXPECT_NE(live.serial, ended.serial);
    if (loops() == 1) {
        EXPECT_EQ(live.link, ended.link);
    }

    // The one that ended, and its serial on the live one's link: nothing.
    m_connections.disconnect({ ended, ConnectionId { live.loop, live.link, ended.serial } });
    settle(200ms);
    client->send(bytesOf("still here"));
    ASSERT_TRUE(waitFor([&] { return far->received.size() == 10; }));
    EXPECT_FALSE(client->endOfStream);
    EXPECT_EQ(mapping(position).currentConnections, 1);

    // The live one: both ends close, and it counts as a client that left.
    m_connections.disconnect({ live });
    ASSERT_TRUE(waitFor([&] { return client->endOfStream && far->endOfStream; }));
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(mapping(position).totalConnections, 2);
    EXPECT_EQ(mapping(position).failedConnects, 0);
    EXPECT_EQ(mapping(position).rejectedConnections, 0);
    EXPECT_TRUE(connectionsOf(position).empty());
}

TEST_P(MappingConnectionsTest, aConnectionStillConnectingClosesWithoutAFailure)
{
    DeadTarget dead(unusedLoopbackPort());
    ASSERT_NE(dead.port(), 0);
    const std::int32_t position = addMapping(std::to_string(dead.port()));
    LoopbackPeer& client = connectClient(position);
    ASSERT_TRUE(waitFor([&] { return linkOf(client).has_value(); }));
    const std::vector<ConnectionView> views = connectionsOf(position);
    ASSERT_EQ(views.size(), 1U);
    m_connections.disconnect({ views[0].id });
    ASSERT_TRUE(waitFor([&] { return client.endOfStream && allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(mapping(position).totalConnections, 1);
    EXPECT_EQ(mapping(position).failedConnects, 0);
}

TEST_P(MappingConnectionsTest, anAnswerAfterTheAskerHasGoneIsDropped)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    relayedPair(position, target);
    bool answered = false;
    {
        MappingConnections asker(m_relay, [this](std::function<void()> task) { m_loop.post(std::move(task)); });
        asker.collect(*mapping(position).server, [&](std::vector<ConnectionView>) { answered = true; });
    }
    settle(100ms);
    EXPECT_FALSE(answered);
}

INSTANTIATE_TEST_SUITE_P(Loops, MappingConnectionsTest, ::testing::ValuesIn(kLoopCounts),
    [](const auto& info) { return loopsName(info.param); });

} // namespace
