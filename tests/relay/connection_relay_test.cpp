// The relay on real sockets on 127.0.0.x, through the fixture's relay, mapping
// table and plain list.
#include "relay_on_sockets.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

class ConnectionRelayTest : public RelayOnSockets, public ::testing::WithParamInterface<std::size_t> {
protected:
    ConnectionRelayTest()
        : RelayOnSockets(GetParam())
    {
    }
};

TEST_P(ConnectionRelayTest, bytesArriveWholeAndInOrderBothWays)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);

    const auto upload = randomBytes(6 * kMiB, 1);
    const auto download = randomBytes(5 * kMiB + 123, 2);
    client->send(upload);
    far->send(download);
    ASSERT_TRUE(
        waitFor([&] { return far->received.size() >= upload.size() && client->received.size() >= download.size(); }));
    EXPECT_EQ(digestOf(far->received), digestOf(upload));
    EXPECT_EQ(digestOf(client->received), digestOf(download));
    EXPECT_EQ(mapping(position).bytesFromClients, static_cast<std::int64_t>(upload.size()));
    EXPECT_EQ(mapping(position).bytesFromTargets, static_cast<std::int64_t>(download.size()));
    EXPECT_EQ(mapping(position).currentConnections, 1);
    EXPECT_EQ(cell(position, kColumnCurrentConnections), "1");
    EXPECT_EQ(cell(position, kColumnTotalConnections), "1");
}

TEST_P(ConnectionRelayTest, bytesSentBeforeTheLinkStandsAreRelayedOnceItDoes)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    // Sent before the loop has even seen the connection.
    LoopbackPeer& client = connectClient(position);
    client.send(bytesOf("early bytes"));
    client.pump();
    LoopbackPeer& far = acceptTarget(target);
    ASSERT_TRUE(waitFor([&] { return far.received.size() >= 11; }));
    EXPECT_EQ(far.received, bytesOf("early bytes"));
    EXPECT_EQ(mapping(position).bytesFromClients, 11);
}

TEST_P(ConnectionRelayTest, aTargetsGreetingReachesTheClient)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    LoopbackPeer& client = connectClient(position);
    LoopbackPeer& far = acceptTarget(target);
    far.send(bytesOf("220 hello\r\n"));
    ASSERT_TRUE(waitFor([&] { return client.received.size() >= 11; }));
    EXPECT_EQ(client.received, bytesOf("220 hello\r\n"));
    EXPECT_EQ(mapping(position).bytesFromTargets, 11);
}

// However one end goes, the other learns it, nothing it was still reading is
// lost, and the pair ends counted and its link free.
TEST_P(ConnectionRelayTest, eitherEndClosingEndsThePair)
{
    struct Case {
        const char* name;
        bool clientFirst;
        bool reset;
    };
    const Case cases[] = {
        { "client closes first", true, false },
        { "target closes first", false, false },
        { "client resets", true, true },
        { "target resets", false, true },
    };
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, far] = relayedPair(position, target);
        LoopbackPeer& first = c.clientFirst ? *client : *far;
        LoopbackPeer& other = c.clientFirst ? *far : *client;
        const auto last = randomBytes(kMiB, 3);
        if (c.reset) {
            first.reset();
        } else {
            // Sent just before the close: still in flight when it happens.
            first.send(last);
            first.endAfterSending();
            first.pump();
            first.close();
        }
        ASSERT_TRUE(waitFor([&] { return other.endOfStream; }));
        if (!c.reset) {
            EXPECT_FALSE(other.wasReset);
            EXPECT_EQ(digestOf(other.received), digestOf(last));
            // The end that stayed goes too once it is told.
            other.close();
        }
        ++ended;
        ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
        EXPECT_EQ(mapping(position).currentConnections, 0);
        EXPECT_EQ(mapping(position).totalConnections, ended);
    }
    // Each loop reused its one link.
    EXPECT_EQ(mostLinksOnALoop(), 1);
}

TEST_P(ConnectionRelayTest, aTargetClosingWithMegabytesInFlightLosesNone)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);
    // The client reads nothing at first, so the reply backs up in every
    // queue on the way when the target closes.
    client->setReading(false);
    const auto reply = randomBytes(8 * kMiB, 4);
    far->send(reply);
    far->endAfterSending();
    ASSERT_TRUE(waitFor([&] { return far->ended(); }));
    far->close();
    settle(200ms);
    client->setReading(true);
    ASSERT_TRUE(waitFor([&] { return client->endOfStream; }));
    EXPECT_FALSE(client->wasReset);
    EXPECT_EQ(client->received.size(), reply.size());
    EXPECT_EQ(digestOf(client->received), digestOf(reply));
    client->close();
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
}

TEST_P(ConnectionRelayTest, aHalfClosingClientGetsItsWholeReply)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);
    const auto request = randomBytes(300000, 5);
    const auto reply = randomBytes(3 * kMiB, 6);
    client->send(request);
    client->endAfterSending();
    // The target answers only once it has the whole request and its end.
    ASSERT_TRUE(waitFor([&] { return far->endOfStream; }));
    EXPECT_FALSE(far->wasReset);
    EXPECT_EQ(digestOf(far->received), digestOf(request));
    far->send(reply);
    far->endAfterSending();
    ASSERT_TRUE(waitFor([&] { return client->endOfStream; }));
    EXPECT_FALSE(client->wasReset);
    EXPECT_EQ(digestOf(client->received), digestOf(reply));
    // Both directions have ended: the pair is closed without anyone closing.
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(acceptedBy(mapping(position).server), 0u);
}

// A pair with one direction ended and the other silent does not hold its
// descriptors for ever.
TEST_P(ConnectionRelayTest, aHalfOpenPairIsGivenUpWhenIdle)
{
    setIdleTimeout(300ms);
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    auto [client, far] = relayedPair(position, target);
    client->send(bytesOf("request"));
    client->endAfterSending();
    ASSERT_TRUE(waitFor([&] { return far->endOfStream; }));
    // The target neither answers nor ends.
    ASSERT_TRUE(waitFor([&] { return client->endOfStream && allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(far->received, bytesOf("request"));
}

// Clients from one address, one after the other, all kept open: the first
// `admitted` are relayed, the next is refused at once.
TEST_P(ConnectionRelayTest, theSameAddressLimitAdmitsUpToItsValue)
{
    struct Case {
        const char* limit;
        int admitted; // -1: no limit, all of kTried are relayed
    };
    const Case cases[] = {
        { "2", 2 },
        { "2.5", 3 },
        { "1", 1 },
        { "", -1 },
        { "0", -1 },
        { "-2", -1 },
        { "abc", -1 },
    };
    constexpr int kTried = 4;
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("limit \"") + c.limit + "\"");
        // An address of its own per case, so earlier cases' links do not count.
        const std::string from = "127.0.1." + std::to_string(++caseNumber);
        LoopbackListener target;
        const std::int32_t position = addMapping(target, c.limit);
        const int tried = c.admitted < 0 ? kTried : c.admitted + 1;
        for (int n = 1; n <= tried; ++n) {
            LoopbackPeer& client = connectClient(position, from.c_str());
            ASSERT_TRUE(waitFor(
                [&] { return mapping(position).totalConnections + mapping(position).rejectedConnections == n; }));
            if (n > c.admitted && c.admitted >= 0) {
                ASSERT_TRUE(waitFor([&] { return client.endOfStream; }));
                EXPECT_TRUE(client.received.empty());
            } else {
                acceptTarget(target);
            }
        }
        const int relayed = c.admitted < 0 ? kTried : c.admitted;
        EXPECT_EQ(mapping(position).currentConnections, relayed);
        EXPECT_EQ(cell(position, kColumnCurrentConnections), textFromInt(relayed));
        EXPECT_EQ(cell(position, kColumnTotalConnections), textFromInt(relayed));
        EXPECT_EQ(cell(position, kColumnRejectedConnections), c.admitted < 0 ? "" : "1");
    }
}

TEST_P(ConnectionRelayTest, aClosedConnectionMakesRoomUnderTheLimitAgain)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target, "2");
    auto first = relayedPair(position, target);
    relayedPair(position, target);
    LoopbackPeer& refused = connectClient(position);
    ASSERT_TRUE(waitFor([&] { return refused.endOfStream; }));
    EXPECT_EQ(mapping(position).rejectedConnections, 1);

    first.first->reset();
    ASSERT_TRUE(waitFor([&] { return mapping(position).currentConnections == 1; }));
    relayedPair(position, target);
    EXPECT_EQ(mapping(position).currentConnections, 2);
    EXPECT_EQ(mapping(position).totalConnections, 3);
    EXPECT_EQ(mapping(position).rejectedConnections, 1);
}

TEST_P(ConnectionRelayTest, theLimitCountsLinksOfEveryMapping)
{
    LoopbackListener targetA;
    LoopbackListener targetB;
    const std::int32_t a = addMapping(targetA);
    const std::int32_t b = addMapping(targetB, "1");
    relayedPair(a, targetA, "127.0.0.1");

    LoopbackPeer& refused = connectClient(b, "127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return refused.endOfStream; }));
    EXPECT_EQ(cell(b, kColumnRejectedConnections), "1");
    EXPECT_EQ(mapping(b).totalConnections, 0);
    // Another address is not held back by it.
    relayedPair(b, targetB, "127.0.0.2");
    EXPECT_EQ(mapping(b).currentConnections, 1);
}

TEST_P(ConnectionRelayTest, theLimitCountsAnAddressExactlyNotItsPrefix)
{
    LoopbackListener target;
    const std::int32_t position = addMapping(target, "1");
    relayedPair(position, target, "127.0.0.12");
    // "127.0.0.12" begins with "127.0.0.1" but is another address.
    relayedPair(position, target, "127.0.0.1");
    EXPECT_EQ(mapping(position).currentConnections, 2);
    EXPECT_EQ(mapping(position).rejectedConnections, 0);
    // The exact address is still held to its limit.
    LoopbackPeer& refused = connectClient(position, "127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return refused.endOfStream; }));
    EXPECT_EQ(mapping(position).rejectedConnections, 1);
}

// Connections are dealt out to the loops in turn, so a round of one client
// per loop gives every loop a new link, and the next round reuses them all;
// every failure counts, on a reused link as on a new one.
TEST_P(ConnectionRelayTest, anUnreachableTargetCountsAFailureOnNewAndReusedLinks)
{
    const std::int32_t position = addMapping(std::to_string(unusedLoopbackPort()));
    const int perRound = static_cast<int>(loops());
    const char* const steps[] = { "no free link: a new one", "a free link reused" };
    int tried = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        for (int n = 0; n < perRound; ++n) {
            LoopbackPeer& client = connectClient(position);
            ASSERT_TRUE(waitFor([&] { return client.endOfStream; }));
            ++tried;
            ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
        }
        EXPECT_EQ(cell(position, kColumnCurrentConnections), "0");
        EXPECT_EQ(cell(position, kColumnTotalConnections), textFromInt(tried));
        EXPECT_EQ(cell(position, kColumnFailedConnects), textFromInt(tried));
        EXPECT_EQ(mapping(position).currentConnections, 0);
        EXPECT_EQ(linkCount(), loops());
    }
}

// Outputs that cannot be reached, whatever their texts hold: each client is
// closed and counted, and nothing stays taken.
TEST_P(ConnectionRelayTest, badOutputsFailTheConnectAndCloseTheClient)
{
    struct Case {
        const char* address;
        const char* port; // nullptr: a port nobody listens on
    };
    const Case cases[] = {
        // A name looked up (from the hosts file, never a name server) whose
        // port is closed. First: the loop opens what its lookups need once.
        { "localhost", nullptr },
        { "127.0.0.1", "abc" },
        { "127.0.0.1", "0" },
        { "127.0.0.1", "70000" },
        { "127.0.0.1", "-80" },
        { "localhost", "" },
        { "127.0.0.1", nullptr },
    };
    std::size_t descriptors = 0;
    for (const Case& c : cases) {
        const std::string port = c.port ? c.port : std::to_string(unusedLoopbackPort());
        SCOPED_TRACE(std::string(c.address) + " port " + port);
        const std::int32_t position = addMapping(port, "", c.address);
        const std::size_t listening = openDescriptors();
        LoopbackPeer& client = connectClient(position);
        ASSERT_TRUE(waitFor([&] { return client.endOfStream && allLinksFree(); }));
        EXPECT_TRUE(client.received.empty());
        EXPECT_EQ(mapping(position).currentConnections, 0);
        EXPECT_EQ(mapping(position).totalConnections, 1);
        client.close();
        ASSERT_TRUE(waitFor([&] { return lingeringConnections() == 0; }));
        // The first case made the link and the lookups' wake-up; after that no
        // case leaves anything open.
        if (descriptors) {
            EXPECT_EQ(openDescriptors(), listening);
        }
        descriptors = openDescriptors();
    }
    // Each mapping's first connection goes to the first loop: one link
    // served them all, and each failure counted on its mapping.
    EXPECT_EQ(linkCount(), 1u);
    for (std::int32_t position = 1; position <= m_mappings.size(); ++position) {
        EXPECT_EQ(mapping(position).failedConnects, 1);
        EXPECT_EQ(cell(position, kColumnFailedConnects), "1");
    }
}

// A client of ours connecting to `address`:`port` (both ends on 127.0.0.x).
int connectingClient(const char* address, std::uint16_t port)
{
    const int fd = connectingSocket(address, port);
    if (fd < 0)
        throw std::runtime_error("connect");
    return fd;
}

// Two mappings on one port, each on an address of its own: each listens and
// relays what reaches its address to its own target.
TEST_P(ConnectionRelayTest, twoMappingsOnOnePortOnTwoAddressesRelayToTheirOwnTargets)
{
    LoopbackListener targetA;
    LoopbackListener targetB;
    const std::int32_t a = addMapping(targetA);
    const std::int32_t b = addMapping(targetB);
    // Both move to one port; another test may take it between our look and
    // the listens.
    std::uint16_t port = 0;
    for (int attempt = 0;
         attempt < 20 && (port == 0 || !mapping(a).server->listening() || !mapping(b).server->listening()); ++attempt) {
        port = unusedLoopbackPort();
        for (const auto& [position, address] : { std::pair { a, "127.0.0.1" }, std::pair { b, "127.0.0.2" } }) {
            ServerComponent& server = *mapping(position).server;
            server.setPort(0);
            server.setListenAddresses({ ipAddressOf(address) });
            server.setPort(port);
            mapping(position).inputAddress = address;
            mapping(position).inputPort = std::to_string(port);
        }
    }
    ASSERT_TRUE(mapping(a).server->listening());
    ASSERT_TRUE(mapping(b).server->listening());

    LoopbackPeer& toA = m_peers.emplace_back(connectingClient("127.0.0.1", port));
    LoopbackPeer& farA = acceptTarget(targetA);
    LoopbackPeer& toB = m_peers.emplace_back(connectingClient("127.0.0.2", port));
    LoopbackPeer& farB = acceptTarget(targetB);
    ASSERT_TRUE(waitFor([&] { return mapping(a).currentConnections == 1 && mapping(b).currentConnections == 1; }));
    toA.send(bytesOf("to a"));
    toB.send(bytesOf("to b!"));
    farA.send(bytesOf("from a"));
    farB.send(bytesOf("from b!"));
    ASSERT_TRUE(waitFor([&] {
        return farA.received.size() >= 4 && farB.received.size() >= 5 && toA.received.size() >= 6
            && toB.received.size() >= 7;
    }));
    EXPECT_EQ(farA.received, bytesOf("to a"));
    EXPECT_EQ(farB.received, bytesOf("to b!"));
    EXPECT_EQ(toA.received, bytesOf("from a"));
    EXPECT_EQ(toB.received, bytesOf("from b!"));
    EXPECT_EQ(mapping(a).totalConnections, 1);
    EXPECT_EQ(mapping(b).totalConnections, 1);
}

// A target that relayed before and then went down: the connect on a link
// freed by an earlier client fails, and column 11 shows it at once.
TEST_P(ConnectionRelayTest, aTargetGoneDownAfterItsFirstSuccessCountsItsFailures)
{
    auto target = std::make_unique<LoopbackListener>();
    const std::int32_t position = addMapping(*target);
    // One pair per loop, so that every loop has a link to reuse.
    for (std::size_t n = 0; n < loops(); ++n) {
        auto [client, far] = relayedPair(position, *target);
        client->close();
        far->close();
        ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    }
    target.reset(); // nobody listens on the output port any more
    ASSERT_EQ(linkCount(), loops());

    for (std::size_t failed = 1; failed <= 2 * loops(); ++failed) {
        SCOPED_TRACE(failed);
        LoopbackPeer& next = connectClient(position);
        ASSERT_TRUE(waitFor([&] { return next.endOfStream && allLinksFree(); }));
        EXPECT_EQ(cell(position, kColumnFailedConnects), textFromInt(static_cast<std::int32_t>(failed)));
        EXPECT_EQ(cell(position, kColumnCurrentConnections), "0");
        EXPECT_EQ(linkCount(), loops()); // the same links each time
    }
    EXPECT_EQ(mapping(position).totalConnections, static_cast<std::int32_t>(3 * loops()));
    EXPECT_EQ(mapping(position).failedConnects, static_cast<std::int32_t>(2 * loops()));
}

TEST_P(ConnectionRelayTest, aTargetThatNeverAnswersDelaysNoOtherMapping)
{
    // A listener that accepts nothing, its backlog already full: further
    // connects to it are never answered.
    LoopbackListener silent("127.0.0.1", 0, 0);
    std::deque<LoopbackPeer> backlog;
    for (int n = 0; n < 3; ++n)
        backlog.emplace_back(silent.port(), "127.0.0.1");
    LoopbackListener target;
    const std::int32_t stuck = addMapping(silent);
    const std::int32_t other = addMapping(target);

    LoopbackPeer& waiting = connectClient(stuck);
    ASSERT_TRUE(waitFor([&] { return linkOf(waiting).has_value(); }));
    const LinkView waitingLink = *linkOf(waiting);
    EXPECT_EQ(cell(stuck, kColumnCurrentConnections), "1");

    // A whole round trip on the other mapping while that connect hangs.
    auto [client, far] = relayedPair(other, target);
    client->send(bytesOf("ping"));
    ASSERT_TRUE(waitFor([&] { return far->received.size() >= 4; }));
    far->send(bytesOf("pong"));
    ASSERT_TRUE(waitFor([&] { return client->received.size() >= 4; }));
    EXPECT_EQ(client->received, bytesOf("pong"));
    EXPECT_TRUE(linkAt(waitingLink.loop, waitingLink.position)->connecting);
    EXPECT_EQ(mapping(stuck).failedConnects, 0);

    // Then the connect gives up: the client is closed and counted.
    ASSERT_TRUE(waitFor([&] { return waiting.endOfStream; }));
    EXPECT_EQ(cell(stuck, kColumnFailedConnects), "1");
    EXPECT_EQ(cell(stuck, kColumnCurrentConnections), "0");
    EXPECT_EQ(mapping(stuck).currentConnections, 0);
    EXPECT_TRUE(linkAt(waitingLink.loop, waitingLink.position)->free);
}

TEST_P(ConnectionRelayTest, aClientLeavingDuringItsConnectFreesItsLink)
{
    LoopbackListener silent("127.0.0.1", 0, 0);
    std::deque<LoopbackPeer> backlog;
    for (int n = 0; n < 3; ++n)
        backlog.emplace_back(silent.port(), "127.0.0.1");
    const std::int32_t position = addMapping(silent);
    LoopbackPeer& client = connectClient(position);
    ASSERT_TRUE(waitFor([&] { return linkOf(client).has_value(); }));
    client.reset();
    ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    EXPECT_EQ(mapping(position).currentConnections, 0);
    EXPECT_EQ(mapping(position).totalConnections, 1);
    // The cancelled connect raises nothing, not even once its time is up.
    settle(kTargetConnectTimeout + 500ms);
    EXPECT_EQ(mapping(position).failedConnects, 0);
    EXPECT_EQ(mapping(position).currentConnections, 0);
}

// A client that resets and comes straight back from the same port may find
// its last connection not yet seen to end: it is relayed and counted all the
// same, every time.
TEST_P(ConnectionRelayTest, aClientComingBackFromThePortItJustResetIsRelayedAndCountedEachTime)
{
    LoopbackListener target("127.0.0.1", 0, 256);
    const std::int32_t position = addMapping(target);
    const std::uint16_t port = unusedLoopbackPort();
    // Every target end echoes what it gets.
    std::vector<LoopbackPeer*> fars;
    std::vector<std::size_t> echoed;
    auto echoing = [&](const std::function<bool()>& done) {
        return waitFor([&] {
            while (auto accepted = target.accept()) {
                fars.push_back(&m_peers.emplace_back(std::move(*accepted)));
                echoed.push_back(0);
            }
            for (std::size_t n = 0; n < fars.size(); ++n) {
                std::vector<std::uint8_t>& got = fars[n]->received;
                if (got.size() > echoed[n]) {
                    fars[n]->send({ got.begin() + static_cast<std::ptrdiff_t>(echoed[n]), got.end() });
                    echoed[n] = got.size();
                }
            }
            return done();
        });
    };
    constexpr int kRounds = 40;
    std::int64_t sent = 0;
    std::vector<LoopbackPeer*> others;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        LoopbackPeer& client = connectClient(position, "127.0.0.1", port);
        const auto request = bytesOf("request " + std::to_string(round));
        client.send(request);
        ASSERT_TRUE(echoing([&] { return client.received == request; }));
        sent += static_cast<std::int64_t>(request.size());
        // Another client just before the reset keeps the listener ready
        // ahead of it, so the loop may well take the next connection from
        // the port before it reads the reset.
        others.push_back(&connectClient(position));
        client.reset();
    }
    for (LoopbackPeer* other : others)
        other->reset();
    ASSERT_TRUE(echoing([&] {
        return mapping(position).currentConnections == 0 && mapping(position).totalConnections == 2 * kRounds;
    })) << mapping(position).totalConnections
        << " counted";
    EXPECT_EQ(mapping(position).failedConnects, 0);
    EXPECT_EQ(mapping(position).rejectedConnections, 0);
    EXPECT_EQ(mapping(position).bytesFromClients, sent);
    EXPECT_EQ(mapping(position).bytesFromTargets, sent);
}

// Each mapping deals its connections out from the first loop on: the two
// of mapping a land on the first loop (and, with several loops, the second),
// the first of mapping b on the first loop again, where it reuses link 1.
TEST_P(ConnectionRelayTest, freeLinksAreReusedWithTheirOutboundAndTag)
{
    LoopbackListener targetA;
    LoopbackListener targetB;
    const std::int32_t a = addMapping(targetA);
    const std::int32_t b = addMapping(targetB);
    auto first = relayedPair(a, targetA);
    auto second = relayedPair(a, targetA);
    ASSERT_EQ(linkCount(), 2u);
    const LinkView firstLink = *linkOf(*first.first);
    const LinkView secondLink = *linkOf(*second.first);
    EXPECT_EQ(firstLink.loop, 0u);
    EXPECT_EQ(firstLink.position, 1);
    // Every link's outbound carries its position in its loop's table.
    for (const LinkView& link : links())
        EXPECT_EQ(link.outboundTag, textFromInt(link.position));
    EXPECT_EQ(firstLink.client, first.first->clientText());
    EXPECT_EQ(secondLink.client, second.first->clientText());

    first.first->reset();
    ASSERT_TRUE(waitFor([&] { return linkAt(0, 1)->free; }));
    EXPECT_EQ(linkAt(0, 1)->client, gbk("无"));
    // The next connection, to any mapping, that lands on the first loop takes
    // link 1 again.
    auto third = relayedPair(b, targetB);
    EXPECT_EQ(linkCount(), 2u);
    const LinkView reused = *linkAt(0, 1);
    EXPECT_EQ(reused.client, third.first->clientText());
    EXPECT_EQ(reused.outbound, firstLink.outbound);
    EXPECT_EQ(reused.mappingPosition, b);
    third.first->send(bytesOf("via b"));
    ASSERT_TRUE(waitFor([&] { return third.second->received.size() >= 5; }));
    EXPECT_EQ(mapping(b).bytesFromClients, 5);
    EXPECT_EQ(mapping(a).bytesFromClients, 0);
}

// One peer address and port connected to two mappings at once: each
// connection's bytes and close belong to the link of the server that
// accepted it.
TEST_P(ConnectionRelayTest, oneClientTextOnTwoMappingsKeepsItsTwoLinksApart)
{
    LoopbackListener targetA;
    LoopbackListener targetB;
    const std::int32_t a = addMapping(targetA);
    const std::int32_t b = addMapping(targetB);
    const std::uint16_t sharedPort = unusedLoopbackPort();
    LoopbackPeer& toA
        = m_peers.emplace_back(static_cast<std::uint16_t>(mapping(a).server->port()), "127.0.0.5", sharedPort);
    LoopbackPeer& farA = acceptTarget(targetA);
    LoopbackPeer& toB
        = m_peers.emplace_back(static_cast<std::uint16_t>(mapping(b).server->port()), "127.0.0.5", sharedPort);
    LoopbackPeer& farB = acceptTarget(targetB);
    ASSERT_EQ(toA.clientText(), toB.clientText());
    ASSERT_TRUE(waitFor([&] { return mapping(a).currentConnections == 1 && mapping(b).currentConnections == 1; }));

    toB.send(bytesOf("for b"));
    toA.send(bytesOf("for a!"));
    ASSERT_TRUE(waitFor([&] { return farA.received.size() >= 6 && farB.received.size() >= 5; }));
    EXPECT_EQ(farA.received, bytesOf("for a!"));
    EXPECT_EQ(farB.received, bytesOf("for b"));
    EXPECT_EQ(mapping(a).bytesFromClients, 6);
    EXPECT_EQ(mapping(b).bytesFromClients, 5);

    toB.reset();
    ASSERT_TRUE(waitFor([&] { return farB.endOfStream; }));
    EXPECT_EQ(mapping(b).currentConnections, 0);
    EXPECT_EQ(mapping(a).currentConnections, 1);
    toA.send(bytesOf("still"));
    ASSERT_TRUE(waitFor([&] { return farA.received.size() >= 11; }));
    EXPECT_FALSE(farA.endOfStream);
}

// A peer that does not read while the other end sends as fast as it can:
// the relay's queue toward it stays under the high-water mark plus one read,
// the rest waits at the sender, and all of it arrives once it reads.
TEST_P(ConnectionRelayTest, aSlowReaderKeepsTheRelaysMemoryBounded)
{
    struct Case {
        const char* name;
        bool clientReadsSlowly;
    };
    const Case cases[] = { { "slow client, fast target", true }, { "slow target, fast client", false } };
    LoopbackListener target;
    const std::int32_t position = addMapping(target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, far] = relayedPair(position, target);
        LoopbackPeer& reader = c.clientReadsSlowly ? *client : *far;
        LoopbackPeer& sender = c.clientReadsSlowly ? *far : *client;
        const LinkView link = *linkOf(*client);
        const GbkText clientText = client->clientText();
        auto queued
            = [&] { return c.clientReadsSlowly ? queuedForClient(position, clientText) : queuedForTarget(link); };
        // More than the kernel can hold on the way, by far.
        const auto bytes = randomBytes(kernelBuffersOfAPair() + 48 * kMiB, 7);
        reader.setReading(false);
        sender.send(bytes);
        std::size_t largest = 0;
        settle(0ms);
        waitFor(
            [&] {
                largest = std::max(largest, queued());
                return false;
            },
            1500ms);
        EXPECT_LE(largest, kSendQueueHighWater + kReadChunkSize);
        EXPECT_GT(largest, 0u);
        // Most of it never entered the relay: it waits at the sender.
        EXPECT_GT(sender.unsent(), 24 * kMiB);

        reader.setReading(true);
        ASSERT_TRUE(waitFor(
            [&] {
                largest = std::max(largest, queued());
                return reader.received.size() >= bytes.size();
            },
            60s));
        EXPECT_LE(largest, kSendQueueHighWater + kReadChunkSize);
        EXPECT_EQ(digestOf(reader.received), digestOf(bytes));
        client->reset();
        ASSERT_TRUE(waitFor([&] { return allLinksFree(); }));
    }
}

TEST_P(ConnectionRelayTest, deletingAMappingClosesItsConnectionsAndLaterLinksFollowTheTable)
{
    LoopbackListener targets[3];
    for (LoopbackListener& target : targets)
        addMapping(target);
    std::pair<LoopbackPeer*, LoopbackPeer*> pairs[3];
    for (std::int32_t position = 1; position <= 3; ++position)
        pairs[position - 1] = relayedPair(position, targets[position - 1]);
    ServerComponent* removedServer = mapping(2).server;

    // Delete: the listener stops, the connections close, then the record and
    // its row go, all in one step.
    removedServer->setPort(0);
    m_relay.closeMappingConnections(2);
    m_mappings.removeAt(2);
    m_list.deleteRow(1);

    ASSERT_TRUE(waitFor([&] { return pairs[1].first->endOfStream && pairs[1].second->endOfStream; }));
    EXPECT_EQ(acceptedBy(removedServer), 0u);
    EXPECT_EQ(linkOf(*pairs[2].first)->mappingPosition, 2);

    // The former third mapping, now at 2, still counts its own traffic.
    pairs[2].second->send(bytesOf("after delete"));
    ASSERT_TRUE(waitFor([&] { return pairs[2].first->received.size() >= 12; }));
    EXPECT_EQ(mapping(2).bytesFromTargets, 12);
    EXPECT_EQ(mapping(1).bytesFromTargets, 0);
    pairs[2].first->reset();
    ASSERT_TRUE(waitFor([&] { return mapping(2).currentConnections == 0; }));
    EXPECT_EQ(mapping(1).currentConnections, 1);
    EXPECT_EQ(mapping(2).server->tag(), "3");

    // A new client of the moved mapping is counted on it, at its new row.
    relayedPair(2, targets[2]);
    EXPECT_EQ(mapping(2).totalConnections, 2);
    EXPECT_EQ(cell(2, kColumnTotalConnections), "2");
    EXPECT_EQ(cell(1, kColumnTotalConnections), "1");
}

INSTANTIATE_TEST_SUITE_P(Loops, ConnectionRelayTest, ::testing::ValuesIn(kLoopCounts),
    [](const auto& info) { return loopsName(info.param); });

} // namespace
