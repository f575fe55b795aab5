#pragma once

#include "net/name_resolver.h"
#include "net/server_component.h"
#include "net/socket_tuning.h"
#include "relay/address_counts.h"
#include "relay/loop_relay.h"
#include "relay/mapping_share.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class EventLoop;
class ListenDescriptor;
class MappingList;
class MappingTable;
class SocketLoops;
struct MappingRecord;

// The relay as the window's thread sees it: the connections of every mapping
// carried on N socket loops, each on its own thread, or on the window's own
// loop for a test that wants everything on one thread.
//
// A mapping's own server (its record's, made from "服务器2") stays on the
// window's thread and opens the listener there, so the probe, the status and
// port conflicts are what they always were; the loops' servers of the
// mapping accept from that one listener. Commands that must reach the
// connections (Delete, exit) run on every loop and wait for all of them;
// no loop ever waits for the window.
class RelayLoops {
public:
    // Runs a task on the window's thread later, never at once; may be called
    // from any thread.
    using WindowPoster = std::function<void(std::function<void()> task)>;

    // `threads` loops of their own (at least 1), each taking at most
    // `splicePipes` pipes; names are looked up by `resolver`.
    RelayLoops(MappingTable& table, MappingList& list, std::size_t threads, WindowPoster postToWindow,
        std::size_t splicePipes = kSplicePipeLimit, NameResolver& resolver = NameResolver::processWide());
    // Everything on `windowLoop`, the caller's.
    RelayLoops(MappingTable& table, MappingList& list, EventLoop& windowLoop, WindowPoster postToWindow);
    // Every loop's connections close, then the loops end. The mappings'
    // servers must have stopped listening (the window is gone) or be
    // stopped after this without a spread.
    ~RelayLoops();
    RelayLoops(const RelayLoops&) = delete;
    RelayLoops& operator=(const RelayLoops&) = delete;

    std::size_t loopCount() const { return m_relays.size(); }

    // For the template server "服务器2": its copies, the mappings' servers,
    // hand their listeners to the loops.
    ServerComponent::ListenerSpread listenerSpread();
    // Runs on every loop (for its templates, before any mapping listens:
    // timeouts of a test) and waits.
    void configure(const std::function<void(ServerComponent& templateServer, ClientComponent& templateClient)>& setup);

    // Delete, right before the mapping at `position` leaves the table.
    void closeMappingConnections(std::int32_t position);
    // Modify: new connections of the mapping at `position` go to its output
    // address and port as they stand now.
    void mappingChanged(std::int32_t position);
    // Before a tick shows them: every record's counters as the loops have them.
    void updateCounters();
    // The last failed connect of the mapping at `position`; none when it
    // never failed (or never listened).
    std::optional<LastConnectFailure> lastConnectFailure(std::int32_t position) const;
    // The columns the loops changed, written now (normally a posted task
    // does it soon after the change).
    void writeChangedColumns();

    // Runs `task` on every loop with its relay, and waits; for tests.
    void runOnEach(const std::function<void(std::size_t index, LoopRelay& relay)>& task);
    // Hands `task` to every loop, or to the loop at `index`, and returns at
    // once: it runs there later, after what was handed over before it. For
    // work the window must not wait for; a task still waiting when the relay
    // goes runs before the loops close their connections.
    void postToEach(const std::function<void(std::size_t index, LoopRelay& relay)>& task);
    void postTo(std::size_t index, std::function<void(LoopRelay& relay)> task);

private:
    struct Coalescer;

    void start(const std::function<EventLoop&(std::size_t)>& loopAt);
    void spread(ServerComponent& front, const std::vector<std::shared_ptr<ListenDescriptor>>& listeners);
    std::shared_ptr<MappingShare> shareOf(ServerComponent& front);
    void copyCounters(MappingRecord& record, const MappingShare& share);

    MappingTable& m_table;
    MappingList& m_list;
    AddressCounts m_addresses;
    std::unique_ptr<SocketLoops> m_loops;
    EventLoop* m_windowLoop = nullptr;
    // Held while the relays on the window's loop exist; see postTo.
    std::shared_ptr<int> m_windowLoopAlive;
    std::vector<std::unique_ptr<LoopRelay>> m_relays;
    // By the mapping's own server; a mapping keeps its share from its first
    // listen until Delete, so its totals survive Stop and Modify.
    std::unordered_map<const ServerComponent*, std::shared_ptr<MappingShare>> m_shares;
    std::shared_ptr<Coalescer> m_coalescer;
};
