// The relay's pairs on both of their paths: spliced socket to socket inside
// the kernel, and copied through the process when no pipe can be had (a loop
// with no pipes at all). Each behaviour must be the same on both, every byte
// counted on its mapping.
#include "relay_on_sockets.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

struct RelayPath {
    const char* name;
    std::size_t splicePipes;
    bool spliced;
};

const RelayPath kPaths[] = {
    { "spliced", kSplicePipeLimit, true },
    { "copied", 0, false },
};

class RelayPathTest : public RelayOnSockets, public ::testing::WithParamInterface<RelayPath> {
protected:
    RelayPathTest()
        : RelayOnSockets(GetParam().splicePipes)
    {
    }

    // Bytes that went through a pipe: most of a bulk transfer (a small read
    // makes the next one a copy), or none without pipes.
    void expectSpliced(std::uint64_t total)
    {
        if (GetParam().spliced) {
            EXPECT_GT(m_loop.splicedBytes(), total / 2);
            EXPECT_LE(m_loop.splicedBytes(), total);
        } else {
            EXPECT_EQ(m_loop.splicedBytes(), 0u);
        }
    }
};

TEST_P(RelayPathTest, megabytesBothWaysArriveWholeAndCountedAndLeaveNoPipeHeld)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);
    const auto upload = randomBytes(7 * kMiB + 5, 11);
    const auto download = randomBytes(6 * kMiB + 321, 12);
    client->send(upload);
    far->send(download);
    ASSERT_TRUE(
        waitFor([&] { return far->received.size() >= upload.size() && client->received.size() >= download.size(); }));
    EXPECT_EQ(digestOf(far->received), digestOf(upload));
    EXPECT_EQ(digestOf(client->received), digestOf(download));
    EXPECT_EQ(mapping(position).bytesFromClients, static_cast<std::int64_t>(upload.size()));
    EXPECT_EQ(mapping(position).bytesFromTargets, static_cast<std::int64_t>(download.size()));
    expectSpliced(upload.size() + download.size());
    // Everything delivered: the idle pair holds no pipe.
    EXPECT_EQ(m_loop.splicePipesInUse(), 0u);

    // A second exchange on the same pair goes the same way.
    client->send(bytesOf("more"));
    far->send(bytesOf("and back"));
    ASSERT_TRUE(waitFor(
        [&] { return far->received.size() >= upload.size() + 4 && client->received.size() >= download.size() + 8; }));
    EXPECT_EQ(mapping(position).bytesFromClients, static_cast<std::int64_t>(upload.size() + 4));
    EXPECT_EQ(mapping(position).bytesFromTargets, static_cast<std::int64_t>(download.size() + 8));
    expectSpliced(upload.size() + download.size() + 12);
}

TEST_P(RelayPathTest, aHalfClosingClientGetsItsWholeReply)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);
    const auto request = randomBytes(700000, 13);
    const auto reply = randomBytes(5 * kMiB, 14);
    client->send(request);
    client->endAfterSending();
    ASSERT_TRUE(waitFor([&] { return far->endOfStream; }));
    EXPECT_FALSE(far->wasReset);
    EXPECT_EQ(digestOf(far->received), digestOf(request));
    far->send(reply);
    far->endAfterSending();
    ASSERT_TRUE(waitFor([&] { return client->endOfStream; }));
    EXPECT_FALSE(client->wasReset);
    EXPECT_EQ(digestOf(client->received), digestOf(reply));
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(mapping(position).bytesFromClients, static_cast<std::int64_t>(request.size()));
    EXPECT_EQ(mapping(position).bytesFromTargets, static_cast<std::int64_t>(reply.size()));
    expectSpliced(request.size() + reply.size());
    ASSERT_TRUE(waitFor([&] { return m_loop.lingeringConnections() == 0; }));
    EXPECT_EQ(m_loop.splicePipesInUse(), 0u);
}

// The reply backs up in the client's pipe (or queue) and in the kernel when
// the target ends and closes; all of it still arrives, then the end. (A pipe
// holds its bytes in whole pages, so less fits on the way than when copied.)
TEST_P(RelayPathTest, aTargetClosingFirstWithBytesInFlightLosesNone)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);
    client->setReading(false);
    const auto reply = randomBytes(6 * kMiB + 77, 15);
    far->send(reply);
    far->endAfterSending();
    ASSERT_TRUE(waitFor([&] { return far->ended(); }));
    far->close();
    settle(200ms);
    // The relay holds a full pipe or queue for the client as the target goes.
    EXPECT_GE(mapping(position).server->queuedBytes(client->clientText()), kSendQueueHighWater);
    client->setReading(true);
    ASSERT_TRUE(waitFor([&] { return client->endOfStream; }));
    EXPECT_FALSE(client->wasReset);
    EXPECT_EQ(client->received.size(), reply.size());
    EXPECT_EQ(digestOf(client->received), digestOf(reply));
    EXPECT_EQ(mapping(position).bytesFromTargets, static_cast<std::int64_t>(reply.size()));
    expectSpliced(reply.size());
    client->close();
    ASSERT_TRUE(waitFor([&] { return allLinksFree() && m_loop.lingeringConnections() == 0; }));
    EXPECT_EQ(m_loop.splicePipesInUse(), 0u);
}

// A reader that stops while the other end sends as fast as it can: what the
// relay holds for it (pipe and queue) stays under the high-water mark plus
// one read, one pipe at most, and all of it arrives once it reads again.
TEST_P(RelayPathTest, aSlowReaderKeepsPipeAndQueueBounded)
{
    struct Case {
        const char* name;
        bool clientReadsSlowly;
    };
    const Case cases[] = { { "slow client, fast target", true }, { "slow target, fast client", false } };
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    std::uint64_t relayed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, far] = relayedPair(position, target);
        LoopbackPeer& reader = c.clientReadsSlowly ? *client : *far;
        LoopbackPeer& sender = c.clientReadsSlowly ? *far : *client;
        const std::int32_t link = *linkOf(*client);
        const GbkText clientText = client->clientText();
        std::size_t largest = 0;
        std::size_t mostPipes = 0;
        auto watch = [&] {
            largest = std::max(largest,
                c.clientReadsSlowly ? mapping(position).server->queuedBytes(clientText)
                                    : m_links.at(link).outbound->queuedBytes());
            mostPipes = std::max(mostPipes, m_loop.splicePipesInUse());
        };
        const auto bytes = randomBytes(40 * kMiB, 16);
        reader.setReading(false);
        sender.send(bytes);
        waitFor(
            [&] {
                watch();
                return false;
            },
            1500ms);
        EXPECT_GT(largest, 0u);
        EXPECT_GT(sender.unsent(), 20 * kMiB);
        reader.setReading(true);
        ASSERT_TRUE(waitFor(
            [&] {
                watch();
                return reader.received.size() >= bytes.size();
            },
            60s));
        EXPECT_LE(largest, kSendQueueHighWater + kReadChunkSize);
        EXPECT_LE(mostPipes, GetParam().spliced ? 1u : 0u);
        EXPECT_EQ(digestOf(reader.received), digestOf(bytes));
        relayed += bytes.size();
        expectSpliced(relayed);
        client->reset();
        ASSERT_TRUE(waitFor([&] { return far->endOfStream; }));
        far->close();
        ASSERT_TRUE(waitFor([&] { return allLinksFree() && m_loop.lingeringConnections() == 0; }));
        EXPECT_EQ(m_loop.splicePipesInUse(), 0u);
    }
}

// A reset at either end while bytes are on their way to it: the other end
// learns that the pair is gone, the link is free, the count back at zero, and
// the dropped pipe is not kept.
TEST_P(RelayPathTest, aResetOfAPairedEndIsReportedAndFreesTheLink)
{
    struct Case {
        const char* name;
        bool clientResets;
    };
    const Case cases[] = { { "client resets", true }, { "target resets", false } };
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, far] = relayedPair(position, target);
        LoopbackPeer& resetting = c.clientResets ? *client : *far;
        LoopbackPeer& other = c.clientResets ? *far : *client;
        // The end that will reset reads nothing, so bytes wait for it in the
        // relay when it goes.
        resetting.setReading(false);
        other.send(randomBytes(16 * kMiB, 17));
        ASSERT_TRUE(waitFor([&] {
            return (c.clientResets ? mapping(position).bytesFromTargets : mapping(position).bytesFromClients)
                > static_cast<std::int64_t>(kMiB / 4);
        }));
        resetting.reset();
        ASSERT_TRUE(waitFor([&] { return other.endOfStream && allLinksFree(); }));
        ++ended;
        EXPECT_EQ(mapping(position).currentConnections, 0);
        EXPECT_EQ(mapping(position).totalConnections, ended);
        other.close();
        ASSERT_TRUE(waitFor([&] { return m_loop.lingeringConnections() == 0; }));
        EXPECT_EQ(m_loop.splicePipesInUse(), 0u);
    }
    if (GetParam().spliced) {
        EXPECT_GT(m_loop.splicedBytes(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RelayPathTest, ::testing::ValuesIn(kPaths), [](const auto& info) { return std::string(info.param.name); });

} // namespace
