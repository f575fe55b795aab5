#pragma once

// The relay on real sockets on 127.0.0.x: the relay's own handlers on the
// template server and client, a mapping table, and a plain list for the
// columns, with no window.
#include "net/name_resolver.h"
#include "net/socket_components.h"
#include "relay/connection_relay.h"
#include "relay/relay_columns.h"
#include "store/mapping_table.h"
#include "store/memory_mapping_list.h"
#include "support/number_text.h"
#include "testing/condition_wait.h"
#include "testing/loopback_address.h"
#include "testing/loopback_listener.h"
#include "testing/test_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Short, so that the unanswering targets fail quickly; long enough that what
// a test does meanwhile is done well before.
inline constexpr std::chrono::milliseconds kTargetConnectTimeout { std::chrono::seconds { 2 } };
inline constexpr std::size_t kMiB = std::size_t { 1024 } * 1024;

inline std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class RelayOnSockets : public ::testing::Test {
protected:
    // At most `splicePipes` pipes carry the pairs' bytes (0: all are copied);
    // names are looked up by `resolver`.
    explicit RelayOnSockets(
        std::size_t splicePipes = kSplicePipeLimit, NameResolver& resolver = NameResolver::processWide())
        : m_loop(splicePipes, resolver)
    {
    }

    void SetUp() override
    {
        m_templateServer.setHalfClose(true);
        m_templateClient.setHalfClose(true);
        m_templateClient.setConnectTimeout(kTargetConnectTimeout);
        m_relay.attach(m_list, m_templateClient);
    }

    // A started mapping relaying to `outputAddress`:`outputPort`, made as the
    // load and Add make one; answers its position.
    std::int32_t addMapping(
        const std::string& outputPort, const std::string& limit = "", const std::string& outputAddress = "127.0.0.1")
    {
        MappingRecord record;
        record.inputAddress = "127.0.0.1";
        record.outputAddress = outputAddress;
        record.outputPort = outputPort;
        record.remark = "m" + std::to_string(m_mappings.size() + 1);
        record.autoStart = textFromBool(false);
        record.sameIpLimit = limit;
        ServerComponent& server = copyComponent(m_templateServer);
        server.setTag(m_mappings.newServerTag(m_mappings.size() + 1));
        // Another test may take the port between our look and the listen.
        for (int attempt = 0; attempt < 20 && !server.listening(); ++attempt)
            server.setPort(unusedPort());
        if (!server.listening())
            throw std::runtime_error("no port to listen on");
        record.inputPort = std::to_string(server.port());
        record.server = &server;
        m_mappings.append(record);
        m_list.insertRow(record.remark);
        return m_mappings.size();
    }
    std::int32_t addMapping(const LoopbackListener& target, const std::string& limit = "")
    {
        return addMapping(std::to_string(target.port()), limit);
    }

    LoopbackPeer& connectClient(std::int32_t position, const char* fromAddress = "127.0.0.1")
    {
        return m_peers.emplace_back(static_cast<std::uint16_t>(m_mappings.at(position).server->port()), fromAddress);
    }

    LoopbackPeer& acceptTarget(LoopbackListener& listener)
    {
        int fd = -1;
        if (!waitFor([&] { return (fd = listener.acceptOne()) >= 0; }))
            throw std::runtime_error("the relay never reached the target");
        return m_peers.emplace_back(fd);
    }

    // A client relayed to a target that has been accepted.
    std::pair<LoopbackPeer*, LoopbackPeer*> relayedPair(
        std::int32_t position, LoopbackListener& target, const char* fromAddress = "127.0.0.1")
    {
        LoopbackPeer& client = connectClient(position, fromAddress);
        LoopbackPeer& far = acceptTarget(target);
        if (!waitFor([&] { return linkOf(client) && !m_links.at(*linkOf(client)).flow.connecting; }))
            throw std::runtime_error("the pair never stood");
        return { &client, &far };
    }

    // Runs the loop, pumping every peer, until `done` holds.
    template <typename Done> bool waitFor(Done done, std::chrono::milliseconds timeout = kWait)
    {
        return m_loop.runUntil(
            [&] {
                for (LoopbackPeer& peer : m_peers)
                    peer.pump();
                return done();
            },
            timeout);
    }
    // Lets the loop and the peers run for a while, whatever happens.
    void settle(std::chrono::milliseconds time)
    {
        waitFor([] { return false; }, time);
    }

    std::optional<std::int32_t> linkOf(const LoopbackPeer& client, std::int32_t position = 0)
    {
        for (std::int32_t k = position ? position : 1; k <= (position ? position : m_mappings.size()); ++k)
            if (auto link = m_links.findByClient(m_mappings.at(k).server, client.clientText()))
                return link;
        return std::nullopt;
    }
    bool allLinksFree() const
    {
        for (std::int32_t k = 1; k <= m_links.size(); ++k)
            if (!m_links.at(k).isFree())
                return false;
        return true;
    }
    GbkText cell(std::int32_t position, std::int32_t column) const { return m_list.cellText(position - 1, column); }
    MappingRecord& mapping(std::int32_t position) { return m_mappings.at(position); }

    EventLoop m_loop;
    MappingTable m_mappings;
    RelayLinkTable m_links;
    MemoryMappingList m_list;
    // Outlives the components that raise events into it.
    ConnectionRelay m_relay { m_mappings, m_links };
    ServerComponent m_templateServer { m_loop, m_relay.serverHandlers() };
    ClientComponent m_templateClient { m_loop, m_relay.clientHandlers() };
    std::deque<LoopbackPeer> m_peers;
};
