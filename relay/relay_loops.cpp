#include "relay/relay_loops.h"

#include "net/event_loop.h"
#include "net/socket_listen.h"
#include "net/socket_loops.h"
#include "relay/relay_columns.h"
#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/number_text.h"

#include <mutex>

// Asks the window once for a write of the changed columns, however many
// loops mark columns before it gets to it. Held by the posted task weakly,
// so a task that runs after the relay is gone does nothing.
struct RelayLoops::Coalescer {
    RelayLoops* relay = nullptr;
    WindowPoster post;
    std::atomic<bool> asked { false };
    std::mutex lock; // keeps `relay` alive while a write runs; window side
};

namespace {

std::shared_ptr<const RelayTarget> targetOf(const MappingRecord& record)
{
    auto target = std::make_shared<RelayTarget>();
    target->outputAddress = record.outputAddress;
    target->outputPort = intFromText(record.outputPort);
    target->sameIpLimit = numberFromText(record.sameIpLimit);
    return target;
}

std::int32_t positionOf(const MappingTable& table, const ServerComponent& server)
{
    if (const auto position = table.findByServerTag(server.tag()); position && table.at(*position).server == &server)
        return *position;
    for (std::int32_t position = 1; position <= table.size(); ++position)
        if (table.at(position).server == &server)
            return position;
    return 0;
}

} // namespace

RelayLoops::RelayLoops(MappingTable& table, MappingList& list, std::size_t threads, WindowPoster postToWindow,
    std::size_t splicePipes, NameResolver& resolver)
    : m_table(table)
    , m_list(list)
    , m_loops(std::make_unique<SocketLoops>(threads, splicePipes, resolver))
    , m_coalescer(std::make_shared<Coalescer>())
{
    m_coalescer->post = std::move(postToWindow);
    start([this](std::size_t index) -> EventLoop& { return m_loops->loop(index); });
}

RelayLoops::RelayLoops(MappingTable& table, MappingList& list, EventLoop& windowLoop, WindowPoster postToWindow)
    : m_table(table)
    , m_list(list)
    , m_windowLoop(&windowLoop)
    , m_windowLoopAlive(std::make_shared<int>(0))
    , m_coalescer(std::make_shared<Coalescer>())
{
    m_coalescer->post = std::move(postToWindow);
    start([&windowLoop](std::size_t) -> EventLoop& { return windowLoop; });
}

void RelayLoops::start(const std::function<EventLoop&(std::size_t)>& loopAt)
{
    m_coalescer->relay = this;
    const std::size_t count = m_loops ? m_loops->size() : 1;
    m_relays.resize(count);
    const std::weak_ptr<Coalescer> coalescer = m_coalescer;
    auto columnsMarked = [coalescer] {
        const std::shared_ptr<Coalescer> asking = coalescer.lock();
        if (!asking || asking->asked.exchange(true))
            return;
        asking->post([coalescer] {
            if (const std::shared_ptr<Coalescer> writing = coalescer.lock()) {
                const std::lock_guard<std::mutex> hold(writing->lock);
                if (writing->relay != nullptr)
                    writing->relay->writeChangedColumns();
            }
        });
    };
    // Each loop makes its own relay, so its components belong to its thread.
    auto make = [&](std::size_t index) {
        m_relays[index] = std::make_unique<LoopRelay>(loopAt(index), m_addresses, columnsMarked);
    };
    if (m_loops)
        m_loops->runOnEach(make);
    else
        make(0);
}

RelayLoops::~RelayLoops()
{
    m_windowLoopAlive.reset();
    {
        const std::lock_guard<std::mutex> hold(m_coalescer->lock);
        m_coalescer->relay = nullptr;
    }
    runOnEach([](std::size_t, LoopRelay& relay) { relay.closeAll(); });
    // Each relay goes on its own thread, where its components live; the
    // connections it closed linger on the loop until it ends.
    if (m_loops)
        m_loops->runOnEach([this](std::size_t index) { m_relays[index].reset(); });
    m_relays.clear();
    m_loops.reset();
}

void RelayLoops::runOnEach(const std::function<void(std::size_t index, LoopRelay& relay)>& task)
{
    if (m_loops) {
        m_loops->runOnEach([&](std::size_t index) { task(index, *m_relays[index]); });
        return;
    }
    task(0, *m_relays[0]);
}

void RelayLoops::postTo(std::size_t index, std::function<void(LoopRelay& relay)> task)
{
    if (index >= m_relays.size())
        return;
    LoopRelay* relay = m_relays[index].get();
    if (m_loops) {
        // The relays go only once every loop has run what was posted before.
        m_loops->loop(index).post([relay, task = std::move(task)] { task(*relay); });
        return;
    }
    // On the window's own loop, which outlives the relay: a task left when
    // the relay has gone is dropped (all of this is one thread).
    m_windowLoop->post([relay, alive = std::weak_ptr<int>(m_windowLoopAlive), task = std::move(task)] {
        if (alive.lock())
            task(*relay);
    });
}

void RelayLoops::postToEach(const std::function<void(std::size_t index, LoopRelay& relay)>& task)
{
    for (std::size_t index = 0; index < m_relays.size(); ++index)
        postTo(index, [index, task](LoopRelay& relay) { task(index, relay); });
}

void RelayLoops::configure(
    const std::function<void(ServerComponent& templateServer, ClientComponent& templateClient)>& setup)
{
    runOnEach([&](std::size_t, LoopRelay& relay) { setup(relay.templateServer(), relay.templateClient()); });
}

ServerComponent::ListenerSpread RelayLoops::listenerSpread()
{
    return [this](ServerComponent& front, const std::vector<std::shared_ptr<ListenDescriptor>>& listeners) {
        spread(front, listeners);
    };
}

std::shared_ptr<MappingShare> RelayLoops::shareOf(ServerComponent& front)
{
    std::shared_ptr<MappingShare>& share = m_shares[&front];
    if (share == nullptr) {
        const std::int32_t position = positionOf(m_table, front);
        if (position == 0) {
            // A server of no mapping (a test's own): relayed with no target.
            share = std::make_shared<MappingShare>(std::make_shared<RelayTarget>());
            return share;
        }
        const MappingRecord& record = m_table.at(position);
        share = std::make_shared<MappingShare>(targetOf(record));
        // The totals go on from where they are.
        share->currentConnections = record.currentConnections;
        share->totalConnections = record.totalConnections;
        share->rejectedConnections = record.rejectedConnections;
        share->bytesFromClients = record.bytesFromClients;
        share->bytesFromTargets = record.bytesFromTargets;
        share->failedConnects = record.failedConnects;
    }
    return share;
}

void RelayLoops::spread(ServerComponent& front, const std::vector<std::shared_ptr<ListenDescriptor>>& listeners)
{
    if (listeners.empty()) {
        runOnEach([&front](std::size_t, LoopRelay& relay) {
            if (ServerComponent* server = relay.serverOf(front))
                server->acceptFrom({});
        });
        return;
    }
    const std::shared_ptr<MappingShare> share = shareOf(front);
    // Every loop takes its turn before any starts accepting: from then on the
    // turns are only read.
    for (const auto& listener : listeners)
        listener->reserveTakers(loopCount());
    runOnEach([&](std::size_t index, LoopRelay& relay) {
        ServerComponent& server = relay.serverFor(front, share);
        for (const auto& listener : listeners)
            server.takeTurnsFrom(listener, index);
    });
    runOnEach([&](std::size_t, LoopRelay& relay) { relay.serverOf(front)->acceptFrom(listeners); });
}

void RelayLoops::closeMappingConnections(std::int32_t position)
{
    if (position < 1 || position > m_table.size())
        return;
    const ServerComponent* front = m_table.at(position).server;
    if (front == nullptr)
        return;
    runOnEach([&](std::size_t, LoopRelay& relay) { relay.closeMapping(*front); });
    // Whatever the loops counted until now is the record's; the share goes.
    if (const auto found = m_shares.find(front); found != m_shares.end()) {
        copyCounters(m_table.at(position), *found->second);
        m_shares.erase(found);
    }
}

void RelayLoops::mappingChanged(std::int32_t position)
{
    if (position < 1 || position > m_table.size())
        return;
    const MappingRecord& record = m_table.at(position);
    if (const auto found = m_shares.find(record.server); found != m_shares.end())
        found->second->setTarget(targetOf(record));
}

std::optional<LastConnectFailure> RelayLoops::lastConnectFailure(std::int32_t position) const
{
    if (position < 1 || position > m_table.size())
        return std::nullopt;
    const auto found = m_shares.find(m_table.at(position).server);
    if (found == m_shares.end())
        return std::nullopt;
    return found->second->lastFailure();
}

void RelayLoops::copyCounters(MappingRecord& record, const MappingShare& share)
{
    // The byte totals are added relaxed, on every read: the tick shows them
    // a second later at the latest. The connection counts change with a
    // column mark, and are read in step with it (see markColumn).
    record.currentConnections = share.currentConnections.load();
    record.totalConnections = share.totalConnections.load();
    record.rejectedConnections = share.rejectedConnections.load();
    record.bytesFromClients = share.bytesFromClients.load(std::memory_order_relaxed);
    record.bytesFromTargets = share.bytesFromTargets.load(std::memory_order_relaxed);
    record.failedConnects = share.failedConnects.load();
}

void RelayLoops::updateCounters()
{
    for (std::int32_t position = 1; position <= m_table.size(); ++position) {
        MappingRecord& record = m_table.at(position);
        if (const auto found = m_shares.find(record.server); found != m_shares.end())
            copyCounters(record, *found->second);
    }
}

void RelayLoops::writeChangedColumns()
{
    // Cleared first: a column marked while this runs asks again.
    m_coalescer->asked.store(false);
    static constexpr std::int32_t kShownAtOnce[]
        = { kColumnCurrentConnections, kColumnTotalConnections, kColumnRejectedConnections, kColumnFailedConnects };
    for (auto& [front, share] : m_shares) {
        const std::uint32_t marked = share->takeMarkedColumns();
        if (marked == 0)
            continue;
        const std::int32_t position = positionOf(m_table, *front);
        if (position == 0)
            continue;
        MappingRecord& record = m_table.at(position);
        copyCounters(record, *share);
        for (const std::int32_t column : kShownAtOnce) {
            if ((marked & (std::uint32_t { 1 } << column)) == 0)
                continue;
            const std::int32_t value = column == kColumnCurrentConnections ? record.currentConnections
                : column == kColumnTotalConnections                        ? record.totalConnections
                : column == kColumnRejectedConnections                     ? record.rejectedConnections
                                                                           : record.failedConnects;
            m_list.setCellText(position - 1, column, textFromInt(value));
        }
    }
}
