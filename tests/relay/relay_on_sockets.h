#pragma once

// The relay on real sockets on 127.0.0.x: the relay on its socket loops, a
// mapping table, and a plain list for the columns, with no window. The test's
// own thread stands in for the window's: it runs the mappings' own servers
// and writes the columns the loops ask for.
#include "net/name_resolver.h"
#include "net/socket_components.h"
#include "relay/relay_columns.h"
#include "relay/relay_loops.h"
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
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Short, so that the unanswering targets fail quickly; long enough that what
// a test does meanwhile is done well before, also under ThreadSanitizer,
// which slows everything down several times.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kTargetConnectTimeout { std::chrono::seconds { 6 } };
#else
inline constexpr std::chrono::milliseconds kTargetConnectTimeout { std::chrono::seconds { 2 } };
#endif
inline constexpr std::size_t kMiB = std::size_t { 1024 } * 1024;

// The most a pair's sockets can hold in the kernel between a sender and a
// reader that has stopped: the relay's receive buffer on the sender's side
// and its send buffer on the reader's, each grown by the kernel up to its
// limit, and the peers' own two the same. Bytes past this wait at the sender.
inline std::size_t kernelBuffersOfAPair()
{
    auto largest = [](const char* path) {
        std::size_t low = 0, initial = 0, most = 0;
        if (std::FILE* file = std::fopen(path, "r")) {
            if (std::fscanf(file, "%zu %zu %zu", &low, &initial, &most) != 3)
                most = 0;
            std::fclose(file);
        }
        return most;
    };
    return 2 * (largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem"));
}

inline std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// One link of one loop's table, as the test thread may look at it.
struct LinkView {
    std::size_t loop = 0;
    std::int32_t position = 0;
    GbkText client;
    std::int32_t mappingPosition = 0;
    bool free = true;
    bool connecting = false;
    GbkText outboundTag;
    const ClientComponent* outbound = nullptr;
};

class RelayOnSockets : public ::testing::Test {
protected:
    // The relay on `loops` loops of their own; each takes at most
    // `splicePipes` pipes for the pairs' bytes (0: all are copied), and names
    // are looked up by `resolver`.
    explicit RelayOnSockets(std::size_t loops, std::size_t splicePipes = kSplicePipeLimit,
        NameResolver& resolver = NameResolver::processWide())
        : m_relay(
            m_mappings, m_list, loops, [this](std::function<void()> task) { m_loop.post(std::move(task)); },
            splicePipes, resolver)
    {
    }

    void SetUp() override
    {
        m_relay.configure([](ServerComponent&, ClientComponent& templateClient) {
            templateClient.setConnectTimeout(kTargetConnectTimeout);
        });
        m_templateServer.setListenerSpread(m_relay.listenerSpread());
    }

    std::size_t loops() const { return m_relay.loopCount(); }

    // Sets the half-close idle timeout of every loop's templates.
    void setIdleTimeout(std::chrono::milliseconds timeout)
    {
        m_relay.configure([timeout](ServerComponent& templateServer, ClientComponent& templateClient) {
            templateServer.setHalfCloseIdleTimeout(timeout);
            templateClient.setHalfCloseIdleTimeout(timeout);
        });
    }

    // A started mapping relaying to `outputAddress`:`outputPort`, made as the
    // load and Add make one (in the table, then listening); answers its
    // position.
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
        record.server = &server;
        m_mappings.append(record);
        m_list.insertRow(record.remark);
        // Another test may take the port between our look and the listen.
        for (int attempt = 0; attempt < 20 && !server.listening(); ++attempt)
            server.setPort(unusedLoopbackPort());
        if (!server.listening())
            throw std::runtime_error("no port to listen on");
        m_mappings.at(m_mappings.size()).inputPort = std::to_string(server.port());
        return m_mappings.size();
    }
    std::int32_t addMapping(const LoopbackListener& target, const std::string& limit = "")
    {
        return addMapping(std::to_string(target.port()), limit);
    }

    // From `fromPort` when given (shared, so it can be taken again at once).
    LoopbackPeer& connectClient(
        std::int32_t position, const char* fromAddress = "127.0.0.1", std::uint16_t fromPort = 0)
    {
        return m_peers.emplace_back(
            static_cast<std::uint16_t>(m_mappings.at(position).server->port()), fromAddress, fromPort);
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
        if (!waitFor([&] {
                const auto link = linkOf(client);
                return link && !link->connecting;
            }))
            throw std::runtime_error("the pair never stood");
        return { &client, &far };
    }

    // Runs the window's side (the mappings' servers, the column writes) and
    // pumps every peer until `done` holds; the record's counters are what the
    // loops counted each time `done` is asked.
    template <typename Done> bool waitFor(Done done, std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (LoopbackPeer& peer : m_peers)
                peer.pump();
            // The columns as the window would show them by now; and when
            // `done` holds, once more after every loop has finished the
            // handler it was in: `done` may have seen the first effects of
            // one (a client closed) that goes on to count what it did.
            m_relay.updateCounters();
            m_relay.writeChangedColumns();
            if (done()) {
                m_relay.runOnEach([](std::size_t, LoopRelay&) {});
                m_relay.updateCounters();
                m_relay.writeChangedColumns();
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_loop.runUntil([] { return false; }, std::chrono::milliseconds { 1 });
        }
    }
    // Lets the loops and the peers run for a while, whatever happens.
    void settle(std::chrono::milliseconds time)
    {
        waitFor([] { return false; }, time);
    }

    // The mappings' own servers by position, from 1.
    std::vector<const ServerComponent*> fronts() const
    {
        std::vector<const ServerComponent*> all;
        for (std::int32_t k = 1; k <= m_mappings.size(); ++k)
            all.push_back(m_mappings.at(k).server);
        return all;
    }
    // A link as the test thread may look at it; on the link's loop.
    static LinkView viewOf(std::size_t loop, const RelayLink& link, const LoopRelay& relay,
        const std::vector<const ServerComponent*>& fronts)
    {
        // The position of the mapping whose server on this loop the link serves.
        std::int32_t mappingPosition = 0;
        const ServerComponent* server = link.pair().server();
        for (std::size_t k = 0; server && k < fronts.size(); ++k)
            if (fronts[k] && relay.serverOf(*fronts[k]) == server)
                mappingPosition = static_cast<std::int32_t>(k + 1);
        return LinkView { loop, link.position(), link.client(), mappingPosition, link.isFree(),
            link.pair().connecting(), link.outbound().tag(), &link.outbound() };
    }
    // Every link of every loop, loop by loop.
    std::vector<LinkView> links()
    {
        const std::vector<const ServerComponent*> mappings = fronts();
        std::vector<std::vector<LinkView>> byLoop(loops());
        m_relay.runOnEach([&](std::size_t index, LoopRelay& relay) {
            const RelayLinkTable& table = relay.links();
            for (std::int32_t k = 1; k <= table.size(); ++k)
                byLoop[index].push_back(viewOf(index, table.at(k), relay, mappings));
        });
        std::vector<LinkView> all;
        for (auto& views : byLoop)
            all.insert(all.end(), views.begin(), views.end());
        return all;
    }
    // The link of a client of the mapping at `position` (of any mapping: 0).
    std::optional<LinkView> linkOf(const LoopbackPeer& client, std::int32_t position = 0)
    {
        const std::vector<const ServerComponent*> mappings = fronts();
        const GbkText text = client.clientText();
        std::vector<std::optional<LinkView>> found(loops());
        m_relay.runOnEach([&](std::size_t index, LoopRelay& relay) {
            const RelayLinkTable& table = relay.links();
            for (std::int32_t k = 1; k <= table.size(); ++k) {
                const RelayLink& link = table.at(k);
                if (link.isFree() || link.client() != text)
                    continue;
                LinkView view = viewOf(index, link, relay, mappings);
                if (position == 0 || view.mappingPosition == position) {
                    found[index] = view;
                    return;
                }
            }
        });
        for (auto& view : found)
            if (view)
                return view;
        return std::nullopt;
    }
    std::optional<LinkView> linkAt(std::size_t loop, std::int32_t position)
    {
        for (const LinkView& link : links())
            if (link.loop == loop && link.position == position)
                return link;
        return std::nullopt;
    }
    bool allLinksFree()
    {
        for (const LinkView& link : links())
            if (!link.free)
                return false;
        return true;
    }
    std::size_t linkCount() { return links().size(); }
    // The most links any one loop has made.
    std::int32_t mostLinksOnALoop()
    {
        std::vector<std::int32_t> count(loops());
        for (const LinkView& link : links())
            count[link.loop] = std::max(count[link.loop], link.position);
        return *std::max_element(count.begin(), count.end());
    }

    // Summed over the loops: each loop answers on its own thread.
    template <typename Measure> std::uint64_t overLoops(Measure measure)
    {
        std::vector<std::uint64_t> values(loops());
        m_relay.runOnEach([&](std::size_t index, LoopRelay& relay) { values[index] = measure(relay); });
        std::uint64_t sum = 0;
        for (const std::uint64_t value : values)
            sum += value;
        return sum;
    }
    std::size_t lingeringConnections()
    {
        return overLoops([](LoopRelay& relay) { return relay.loop().lingeringConnections(); });
    }
    std::uint64_t splicedBytes()
    {
        return overLoops([](LoopRelay& relay) { return relay.loop().splicedBytes(); });
    }
    std::size_t splicePipesInUse()
    {
        return overLoops([](LoopRelay& relay) { return relay.loop().splicePipesInUse(); });
    }
    // The connections the loops hold for the mapping whose own server is
    // `front`.
    std::size_t acceptedBy(const ServerComponent* front)
    {
        return overLoops([front](LoopRelay& relay) {
            const ServerComponent* server = relay.serverOf(*front);
            return server ? server->connectionCount() : 0;
        });
    }
    // What waits to be sent to the client, or to the target of its link.
    std::size_t queuedForClient(std::int32_t position, const GbkText& client)
    {
        const ServerComponent* front = m_mappings.at(position).server;
        return overLoops([front, &client](LoopRelay& relay) {
            const ServerComponent* server = relay.serverOf(*front);
            return server ? server->queuedBytes(client) : 0;
        });
    }
    std::size_t queuedForTarget(const LinkView& link)
    {
        // Only the loop whose table holds the outbound reads it.
        return overLoops([&link](LoopRelay& relay) -> std::size_t {
            const RelayLinkTable& table = relay.links();
            if (link.position > table.size() || &table.at(link.position).outbound() != link.outbound)
                return 0;
            return link.outbound->queuedBytes();
        });
    }

    GbkText cell(std::int32_t position, std::int32_t column) const { return m_list.cellText(position - 1, column); }
    MappingRecord& mapping(std::int32_t position) { return m_mappings.at(position); }

    // The window's loop: the mappings' own servers and the column writes.
    EventLoop m_loop;
    MappingTable m_mappings;
    MemoryMappingList m_list;
    RelayLoops m_relay;
    // "服务器2": its copies are the mappings' servers. They hand their
    // listeners back to the relay as they go, so it outlives them.
    ServerComponent m_templateServer { m_loop, ServerHandlers {} };
    std::deque<LoopbackPeer> m_peers;
};

// The loop counts every relay test runs with.
inline const std::size_t kLoopCounts[] = { 1, 4 };
inline std::string loopsName(std::size_t loops)
{
    return std::to_string(loops) + (loops == 1 ? "Loop" : "Loops");
}
