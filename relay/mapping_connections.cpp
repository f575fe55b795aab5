/*
 * Lists the live connections of one mapping across the socket loops, and closes chosen ones. A
 * listing starts on the window's thread, which files a numbered request and posts a task to the
 * loops; each task copies what it finds in its own link table and posts that part back, and the
 * last part to arrive triggers the answer. Closing goes one way: the ids are grouped by loop and
 * each loop closes its own. Only copied values cross between threads, so neither the link tables
 * nor the pending requests need a lock here.
 */
#include "relay/mapping_connections.h"

#include "net/relayed_pair.h"
#include "net/server_component.h"

#include <algorithm>
#include <unordered_map>

ConnectionStage stageOf(const RelayedPair& pair)
{
    if (pair.connecting())
        return ConnectionStage::connecting;
    // Both ends are tested before either alone; the other way round, a pair with both finished
    // would show as clientFinished.
    if (pair.clientEnded() && pair.targetEnded())
        return ConnectionStage::closing;
    if (pair.clientEnded())
        return ConnectionStage::clientFinished;
    if (pair.targetEnded())
        return ConnectionStage::targetFinished;
    return ConnectionStage::relaying;
}

namespace {

// On the loop's thread: the links of this loop that serve the mapping.
std::vector<ConnectionView> connectionsOn(std::size_t index, LoopRelay& relay, const ServerComponent* front)
{
    std::vector<ConnectionView> views;
    // `front` is only a key: serverOf looks up its address and reads nothing from the object,
    // which belongs to the window's thread.
    const ServerComponent* server = relay.serverOf(*front);
    if (server == nullptr)
        return views;
    const RelayLinkTable& links = relay.links();
    for (std::int32_t position = 1; position <= links.size(); ++position) {
        const RelayLink& link = links.at(position);
        if (link.isFree() || link.pair().server() != server)
            continue;
        ConnectionView& view = views.emplace_back();
        // Links are reused, so the position alone does not name a connection; the serial tells it
        // from a later one on the same link.
        view.id = { index, position, link.serial() };
        view.client = link.client();
        // Once the target answered; until then there is none to show.
        if (!link.pair().connecting())
            formatClientText(link.pair().targetPeer(), view.target);
        view.since = link.since();
        view.bytesFromClient = link.bytesFromClient();
        view.bytesFromTarget = link.bytesFromTarget();
        view.stage = stageOf(link.pair());
    }
    return views;
}

} // namespace

// Touched on the window's thread only.
struct MappingConnections::Gathering {
    struct Request {
        Answer answer;
        std::vector<ConnectionView> connections;
        // Parts still to come. Each loop owes exactly one, even if empty: with 3 loops the count
        // goes 3, 2, 1, 0 and the third part answers.
        std::size_t loopsLeft = 0;
    };

    RelayLoops::WindowPoster post;
    std::uint64_t lastRequest = 0;
    std::unordered_map<std::uint64_t, Request> requests;

    void arrived(std::uint64_t number, std::vector<ConnectionView> part)
    {
        const auto found = requests.find(number);
        if (found == requests.end())
            return;
        Request& request = found->second;
        request.connections.insert(
            request.connections.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        if (--request.loopsLeft > 0)
            return;
        // Taken out of the map before the answer runs, so an answer that calls collect again can
        // change the map freely.
        Request done = std::move(request);
        requests.erase(found);
        // Serials grow with every connection the relay takes.
        std::sort(done.connections.begin(), done.connections.end(),
            [](const ConnectionView& a, const ConnectionView& b) { return a.id.serial < b.id.serial; });
        done.answer(std::move(done.connections));
    }
};

MappingConnections::MappingConnections(RelayLoops& loops, RelayLoops::WindowPoster postToWindow)
    : m_loops(loops)
    , m_gathering(std::make_shared<Gathering>())
{
    m_gathering->post = std::move(postToWindow);
}

MappingConnections::~MappingConnections() = default;

void MappingConnections::collect(const ServerComponent& front, Answer answer)
{
    const std::uint64_t number = ++m_gathering->lastRequest;
    // Filed before any loop is asked, since arrived drops a part whose number it does not find.
    m_gathering->requests[number] = Gathering::Request { std::move(answer), {}, m_loops.loopCount() };
    // Weak, so parts still under way when this object goes find nothing to lock, and the answer is
    // never called.
    const std::weak_ptr<Gathering> gathering = m_gathering;
    // Each loop gets its own copy of the poster: the gathering is the window's.
    m_loops.postToEach(
        [gathering, post = m_gathering->post, number, front = &front](std::size_t index, LoopRelay& relay) {
            post([gathering, number, part = connectionsOn(index, relay, front)]() mutable {
                if (const std::shared_ptr<Gathering> alive = gathering.lock())
                    alive->arrived(number, std::move(part));
            });
        });
}

void MappingConnections::disconnect(const std::vector<ConnectionId>& connections)
{
    std::unordered_map<std::size_t, std::vector<ConnectionId>> byLoop;
    for (const ConnectionId& id : connections)
        byLoop[id.loop].push_back(id);
    for (auto& [index, ids] : byLoop) {
        m_loops.postTo(index, [ids = std::move(ids)](LoopRelay& relay) {
            RelayLinkTable& links = relay.links();
            // The list may be out of date by now. For an id with link 4 and serial 17, a link 4
            // that is free or carries serial 23 is left alone.
            for (const ConnectionId& id : ids) {
                if (id.link < 1 || id.link > links.size())
                    continue;
                RelayLink& link = links.at(id.link);
                // The pair closes both sides, each after what is queued for
                // it, and the link ends as when its client leaves.
                if (!link.isFree() && link.serial() == id.serial)
                    link.pair().close();
            }
        });
    }
}
