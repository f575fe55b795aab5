#include "net/event_loop.h"
#include "net/server_component.h"
#include "relay/listener_control.h"
#include "store/memory_mapping_list.h"
#include "support/number_text.h"
#include "testing/forked_child.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// "启动" and "停止" for the selected row, as the window's commands run them
// (there on a worker and with a ticket); nothing without a selection.
void startMapping(MappingTable& table, MappingList& list)
{
    const std::int32_t row = list.selectedRow();
    if (row >= 0)
        probeAndListen(table, list, row + 1);
}

void stopMapping(MappingTable& table, MappingList& list)
{
    const std::int32_t row = list.selectedRow();
    if (row >= 0)
        stopListener(table, list, row + 1);
}

using namespace std::chrono_literals;

// A name the resolver refuses before it asks any name server (an empty
// label), so no test depends on, or reaches, the machine's name servers.
const char* const kUnresolvableName = "no-such-host..invalid";

// Mappings on real servers of one loop, with a list held in memory. The
// template's handlers count what every server sees.
class ListenerControlTest : public ::testing::Test {
protected:
    ListenerControlTest()
        : m_template(m_loop, countingHandlers())
    {
    }

    ServerHandlers countingHandlers()
    {
        ServerHandlers handlers;
        handlers.clientEntered = [this](ServerComponent&) { ++m_entered; };
        handlers.clientLeft = [this](ServerComponent&) { ++m_left; };
        return handlers;
    }

    // Appends a mapping on `address`:`port` with a row of no status.
    std::int32_t addMapping(const GbkText& port, const GbkText& address = "127.0.0.1")
    {
        MappingRecord record;
        record.inputAddress = address;
        record.inputPort = port;
        record.outputAddress = "127.0.0.1";
        record.outputPort = "9";
        ServerComponent& server = copyComponent(m_template);
        server.setTag(m_table.newServerTag(m_table.size() + 1));
        record.server = &server;
        m_table.append(record);
        m_list.insertRow(record.remark);
        return m_table.size();
    }

    ServerComponent& server(std::int32_t position) { return *m_table.at(position).server; }
    std::int32_t status(std::int32_t position) const { return m_list.getRowStatus(position - 1); }

    bool waitFor(const std::function<bool()>& done) { return m_loop.runUntil(done, 5s); }

    EventLoop m_loop;
    ServerComponent m_template;
    MappingTable m_table;
    MemoryMappingList m_list;
    int m_entered = 0;
    int m_left = 0;
};

TEST_F(ListenerControlTest, aFreePortListensAndShowsMapped)
{
    const std::uint16_t port = unusedLoopbackPort();
    addMapping(textFromInt(port));
    probeAndListen(m_table, m_list, 1);

    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_TRUE(server(1).listening());
    EXPECT_EQ(server(1).port(), port);
    // It really listens, on the input port.
    LoopbackListener sameAddressTaken("127.0.0.1", port);
    EXPECT_FALSE(sameAddressTaken.ok());
}

// Every way a port can fail to be ours: the status says so, the record
// keeps why, and the server does not claim it.
TEST_F(ListenerControlTest, aTakenPortOrAFailedListenShowsPortConflict)
{
    struct Case {
        const char* what;
        const char* ownerAddress; // another socket listens there on the port; nullptr: none
        const char* port; // nullptr: the owner's port
        std::int32_t statusBefore;
        std::int32_t statusAfter;
        ListenProblem problem;
        const char* inputAddress = "127.0.0.1";
    };
    using enum ListenProblem;
    const Case cases[] = {
        { "another socket listens on it", "127.0.0.1", nullptr, StatusNone, StatusPortConflict, portTaken },
        { "another socket listens on it, the row showed not started", "127.0.0.1", nullptr, StatusNotStarted,
            StatusPortConflict, portTaken },
        // The probe answers for a row that shows mapped: it stays so.
        { "another socket listens on it, the row showed mapped", "127.0.0.1", nullptr, StatusMapped, StatusMapped,
            none },
        // The probe of every address (which reaches 127.0.0.1) finds nobody,
        // but the port is in use on one of the addresses, so the listen on
        // every address fails.
        { "every address, in use on one of them", "127.0.0.2", nullptr, StatusNone, StatusPortConflict, portTaken,
            "0.0.0.0" },
        // Nobody on 127.0.0.1, but the port is held on every address.
        { "in use on every address", "0.0.0.0", nullptr, StatusNotStarted, StatusPortConflict, portTaken, "127.0.0.2" },
        { "a port above 65535", nullptr, "70000", StatusNone, StatusPortConflict, portOutOfRange },
        { "a text without a number", nullptr, "abc", StatusMapped, StatusPortConflict, portOutOfRange },
        { "port zero", nullptr, "0", StatusNotStarted, StatusPortConflict, portOutOfRange },
        // Names the resolver refuses without asking a name server.
        { "an empty input address", nullptr, "", StatusNone, StatusPortConflict, nameUnresolved, "" },
        { "a name that does not resolve", nullptr, "", StatusMapped, StatusPortConflict, nameUnresolved,
            kUnresolvableName },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<LoopbackListener> owner;
        if (c.ownerAddress) {
            owner = std::make_unique<LoopbackListener>(c.ownerAddress, unusedLoopbackPort());
            ASSERT_TRUE(owner->ok());
        }
        GbkText port = c.port ? GbkText(c.port) : textFromInt(owner->port());
        if (port.empty())
            port = textFromInt(unusedLoopbackPort());
        const std::int32_t position = addMapping(port, c.inputAddress);
        m_list.setRowStatus(position - 1, c.statusBefore);
        probeAndListen(m_table, m_list, position);
        EXPECT_EQ(status(position), c.statusAfter);
        EXPECT_FALSE(server(position).listening());
        const ListenFailure& failure = m_table.at(position).listenFailure;
        EXPECT_EQ(failure.problem, c.problem);
        if (c.problem != none && c.problem != nameUnresolved) {
            EXPECT_EQ(failure.port, inputPortNumber(port));
            EXPECT_EQ(failure.address, ipAddressOf(c.inputAddress));
        }
    }
}

// A port below the bound that anyone may listen on, for a process without
// the right: the reason is the right, not the port. Root has the right, so
// the part runs as "nobody".
TEST_F(ListenerControlTest, aPrivilegedPortWithoutTheRightSaysSo)
{
    const int start = unprivilegedPortStart();
    if (start <= 1)
        GTEST_SKIP() << "every port may be listened on here (ip_unprivileged_port_start " << start << ")";
    // The highest port below the bound that nobody listens on.
    std::uint16_t port = 0;
    for (int candidate = std::min(start, 65536) - 1; candidate >= 1 && port == 0; --candidate)
        if (!acceptsConnections("127.0.0.1", static_cast<std::uint16_t>(candidate)))
            port = static_cast<std::uint16_t>(candidate);
    ASSERT_NE(port, 0);
    runAsUnprivilegedUser({}, [&] {
        const std::int32_t position = addMapping(textFromInt(port));
        probeAndListen(m_table, m_list, position);
        EXPECT_EQ(status(position), StatusPortConflict);
        EXPECT_EQ(m_table.at(position).listenFailure.problem, ListenProblem::portNeedsPrivilege);
        EXPECT_EQ(m_table.at(position).listenFailure.error, EACCES);
    });
}

// Listening after all forgets why it once could not.
TEST_F(ListenerControlTest, aListenThatWorksForgetsTheLastReason)
{
    LoopbackListener owner("127.0.0.1", unusedLoopbackPort());
    ASSERT_TRUE(owner.ok());
    const std::int32_t position = addMapping(textFromInt(owner.port()));
    probeAndListen(m_table, m_list, position);
    ASSERT_EQ(m_table.at(position).listenFailure.problem, ListenProblem::portTaken);
    owner.close();
    probeAndListen(m_table, m_list, position);
    EXPECT_EQ(status(position), StatusMapped);
    EXPECT_EQ(m_table.at(position).listenFailure.problem, ListenProblem::none);
}

// The second mapping's probe reaches the first one's listener: taken. The
// probe connection is closed as soon as it has decided.
TEST_F(ListenerControlTest, twoMappingsOnOnePortFirstListensSecondConflicts)
{
    const GbkText port = textFromInt(unusedLoopbackPort());
    addMapping(port);
    addMapping(port);
    probeAndListen(m_table, m_list, 1);
    probeAndListen(m_table, m_list, 2);

    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_EQ(status(2), StatusPortConflict);
    EXPECT_TRUE(server(1).listening());
    EXPECT_FALSE(server(2).listening());
    ASSERT_TRUE(waitFor([this] { return m_entered == 1 && m_left == 1; }));
    EXPECT_EQ(server(1).connectionCount(), 0u);
}

// The whole of 127.0.0.0/8 is this machine's: a listener on every address
// would be reached at 127.0.0.2 as well. "::" is every address of both
// families in one socket, "0.0.0.0" every IPv4 one alone, "localhost" both
// loopbacks.
TEST_F(ListenerControlTest, aMappingListensOnlyWhereItsInputAddressSays)
{
    struct Case {
        const char* inputAddress;
        std::vector<const char*> listenAt;
        bool reachedAtFirst; // 127.0.0.1
        bool reachedAtSecond; // 127.0.0.2
        bool reachedAtIpv6; // ::1
        bool needsIpv6;
    };
    const bool ipv6 = haveIpv6Loopback();
    const Case cases[] = {
        { "127.0.0.1", { "127.0.0.1" }, true, false, false, false },
        { "127.0.0.2", { "127.0.0.2" }, false, true, false, false },
        { "0.0.0.0", { "0.0.0.0" }, true, true, false, false },
        { "localhost", { "::1", "127.0.0.1" }, true, false, ipv6, false },
        { "::1", { "::1" }, false, false, true, true },
        { "[::1]", { "::1" }, false, false, true, true },
        { "::", { "::" }, true, true, true, true },
        { "[::]", { "::" }, true, true, true, true },
    };
    if (!ipv6)
        std::cout << "[ SKIPPED  ] the IPv6 input addresses: " << kNoIpv6Loopback << "\n";
    for (const Case& c : cases) {
        if (c.needsIpv6 && !ipv6)
            continue;
        SCOPED_TRACE(c.inputAddress);
        const std::uint16_t port = unusedLoopbackPort();
        const std::int32_t position = addMapping(textFromInt(port), c.inputAddress);
        probeAndListen(m_table, m_list, position);
        ASSERT_EQ(status(position), StatusMapped);
        std::vector<IpAddress> listenAt;
        for (const char* address : c.listenAt)
            listenAt.push_back(ipAddressOf(address));
        EXPECT_EQ(server(position).listenAddresses(), listenAt);
        EXPECT_EQ(acceptsConnections("127.0.0.1", port), c.reachedAtFirst);
        EXPECT_EQ(acceptsConnections("127.0.0.2", port), c.reachedAtSecond);
        if (ipv6) {
            EXPECT_EQ(acceptsConnections("::1", port), c.reachedAtIpv6);
        }
        m_list.selectRow(position - 1);
        stopMapping(m_table, m_list);
    }
}

// "::" holds every IPv4 address too: beside a mapping on "0.0.0.0" with the
// same port, in either order, the second finds the port taken.
TEST_F(ListenerControlTest, everyAddressOfBothFamiliesBesideEveryIpv4AddressConflicts)
{
    if (!haveIpv6Loopback())
        GTEST_SKIP() << kNoIpv6Loopback;
    for (const auto& [first, second] : { std::pair { "0.0.0.0", "::" }, std::pair { "::", "0.0.0.0" } }) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        const GbkText port = textFromInt(unusedLoopbackPort());
        const std::int32_t a = addMapping(port, first);
        const std::int32_t b = addMapping(port, second);
        probeAndListen(m_table, m_list, a);
        probeAndListen(m_table, m_list, b);
        EXPECT_EQ(status(a), StatusMapped);
        EXPECT_EQ(status(b), StatusPortConflict);
        EXPECT_FALSE(server(b).listening());
        EXPECT_EQ(m_table.at(b).listenFailure.problem, ListenProblem::portTaken);
        m_list.selectRow(a - 1);
        stopMapping(m_table, m_list);
    }
}

// A zone naming no interface, or a text that is no address and can be no
// name, cannot be listened on, and asks no name server. (An IPv6 address of
// no interface here is the listening layer's test: a probe of it would
// leave the machine.)
TEST_F(ListenerControlTest, aMistypedIpv6AddressShowsAConflict)
{
    struct Case {
        const char* inputAddress;
        ListenProblem problem;
    };
    const Case cases[] = {
        { "fe80::1%nosuchinterface", ListenProblem::nameUnresolved },
        { "::1%lo%lo", ListenProblem::nameUnresolved },
        { "[::1", ListenProblem::nameUnresolved },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputAddress);
        const std::int32_t position = addMapping(textFromInt(unusedLoopbackPort()), c.inputAddress);
        probeAndListen(m_table, m_list, position);
        EXPECT_EQ(status(position), StatusPortConflict);
        EXPECT_FALSE(server(position).listening());
        EXPECT_EQ(m_table.at(position).listenFailure.problem, c.problem);
    }
}

// Two mappings may share a port on two addresses; the probe of the second
// finds nobody at its own address.
TEST_F(ListenerControlTest, twoMappingsOnOnePortOnTwoAddressesBothListen)
{
    const GbkText port = textFromInt(unusedLoopbackPort());
    addMapping(port, "127.0.0.1");
    addMapping(port, "127.0.0.2");
    probeAndListen(m_table, m_list, 1);
    probeAndListen(m_table, m_list, 2);
    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_EQ(status(2), StatusMapped);
    EXPECT_TRUE(server(1).listening());
    EXPECT_TRUE(server(2).listening());
    // A third on every address finds the port taken by the first.
    addMapping(port, "0.0.0.0");
    probeAndListen(m_table, m_list, 3);
    EXPECT_EQ(status(3), StatusPortConflict);
    EXPECT_FALSE(server(3).listening());
}

// "启动" again after the input address changed (as a Modify leaves it once it
// has stopped the listener) listens at the new address only.
TEST_F(ListenerControlTest, aNewInputAddressMovesTheListener)
{
    const std::uint16_t port = unusedLoopbackPort();
    addMapping(textFromInt(port), "127.0.0.1");
    probeAndListen(m_table, m_list, 1);
    ASSERT_TRUE(acceptsConnections("127.0.0.1", port));

    m_table.at(1).inputAddress = "127.0.0.2";
    m_list.selectRow(0);
    stopMapping(m_table, m_list);
    startMapping(m_table, m_list);
    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_FALSE(acceptsConnections("127.0.0.1", port));
    EXPECT_TRUE(acceptsConnections("127.0.0.2", port));
}

TEST_F(ListenerControlTest, startOnAListeningMappingKeepsItsListenerAndStatus)
{
    const std::uint16_t port = unusedLoopbackPort();
    addMapping(textFromInt(port));
    probeAndListen(m_table, m_list, 1);
    ASSERT_EQ(status(1), StatusMapped);

    m_list.selectRow(0);
    startMapping(m_table, m_list);
    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_TRUE(server(1).listening());
    EXPECT_EQ(server(1).port(), port);
    // The probe reached the mapping's own listener as one client, already gone.
    ASSERT_TRUE(waitFor([this] { return m_entered == 1 && m_left == 1; }));
}

// Once the other program has let the port go, "启动" listens: a server whose
// earlier listen on the same port failed listens again.
TEST_F(ListenerControlTest, startAfterTheOwnerLeftListens)
{
    // Below the ephemeral range, where no other program's connection can
    // keep 0.0.0.0 from the port once the holder has gone.
    auto holder = std::make_unique<LoopbackListener>("127.0.0.2", unusedLoopbackPort());
    addMapping(textFromInt(holder->port()), "0.0.0.0");
    probeAndListen(m_table, m_list, 1);
    ASSERT_EQ(status(1), StatusPortConflict);

    holder.reset();
    m_list.selectRow(0);
    startMapping(m_table, m_list);
    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_TRUE(server(1).listening());
}

TEST_F(ListenerControlTest, stopClosesTheListenerAndShowsNotStarted)
{
    struct Case {
        const char* what;
        GbkText port; // empty: a free port
        std::int32_t statusBefore;
        std::int32_t statusAfter;
    };
    const Case cases[] = {
        { "a listening mapping", "", StatusMapped, StatusNotStarted },
        { "a stopped mapping", "", StatusNotStarted, StatusNotStarted },
        { "a port conflict", "", StatusPortConflict, StatusNotStarted },
        // The read-back port 0 equals the input port number 0: unchanged.
        { "a port conflict on a text without a number", "abc", StatusPortConflict, StatusPortConflict },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int32_t position = addMapping(c.port.empty() ? textFromInt(unusedLoopbackPort()) : c.port);
        if (c.statusBefore == StatusMapped) {
            probeAndListen(m_table, m_list, position);
            ASSERT_TRUE(server(position).listening());
        }
        m_list.setRowStatus(position - 1, c.statusBefore);
        m_list.selectRow(position - 1);
        stopMapping(m_table, m_list);
        EXPECT_EQ(status(position), c.statusAfter);
        EXPECT_FALSE(server(position).listening());
        EXPECT_EQ(server(position).port(), 0);
    }
}

TEST_F(ListenerControlTest, startAndStopWithoutASelectionDoNothing)
{
    addMapping(textFromInt(unusedLoopbackPort()));
    m_list.setRowStatus(0, StatusPortConflict);
    startMapping(m_table, m_list);
    stopMapping(m_table, m_list);
    EXPECT_EQ(status(1), StatusPortConflict);
    EXPECT_FALSE(server(1).listening());
}

// A probe run on a worker finds its mapping by its server when it ends, and
// tells nothing about a mapping that changed or went meanwhile.
TEST_F(ListenerControlTest, aFinishedProbeAppliesOnlyToTheMappingItProbed)
{
    const std::uint16_t port = unusedLoopbackPort();
    addMapping("1");
    addMapping(textFromInt(port));
    ListenerProbe probe = beginProbe(m_table, 2);
    runProbe(probe);

    m_table.removeAt(1); // the probed mapping moves up to position 1
    m_list.deleteRow(0);
    finishProbe(m_table, m_list, probe);
    EXPECT_EQ(status(1), StatusMapped);
    EXPECT_TRUE(server(1).listening());

    ListenerProbe stale = beginProbe(m_table, 1);
    m_table.at(1).inputPort = textFromInt(unusedLoopbackPort());
    server(1).setPort(0);
    m_list.setRowStatus(0, StatusNotStarted);
    runProbe(stale);
    finishProbe(m_table, m_list, stale);
    EXPECT_EQ(status(1), StatusNotStarted);
    EXPECT_FALSE(server(1).listening());

    ListenerProbe gone = beginProbe(m_table, 1);
    m_table.removeAt(1);
    m_list.deleteRow(0);
    runProbe(gone);
    finishProbe(m_table, m_list, gone); // nothing to apply to, nothing breaks
    EXPECT_EQ(m_list.rowCount(), 0);
}

TEST(InputPortNumberTest, readsTheLeadingNumberTruncated)
{
    const std::pair<GbkText, std::int32_t> cases[] = {
        { "8080", 8080 }, { " 80x", 80 }, { "80.9", 80 }, { "abc", 0 }, { "", 0 }, { "-5", -5 }, { "70000", 70000 },
        { "\xA3\xB8\xA3\xB0", 80 }, // full-width digits
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(inputPortNumber(text), number) << text;
}

} // namespace
