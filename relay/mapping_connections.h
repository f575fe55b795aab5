#pragma once

#include "relay/relay_loops.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class RelayedPair;
class ServerComponent;

// Where a relayed connection stands.
enum class ConnectionStage : std::uint8_t {
    connecting, // the target has not answered yet
    relaying, // bytes flow both ways
    clientFinished, // the client ended its sending; the reply still flows
    targetFinished, // the target ended its sending; the client's still flow
    closing, // both ended: the pair is being closed
};

ConnectionStage stageOf(const RelayedPair& pair);

// Names one relayed connection for as long as it lasts and never another:
// the loop and link position find it at once, the serial tells it from the
// connections the link serves later.
struct ConnectionId {
    std::size_t loop = 0;
    std::int32_t link = 0;
    std::uint64_t serial = 0;
    bool operator==(const ConnectionId&) const = default;
};

// One relayed connection as its loop saw it.
struct ConnectionView {
    ConnectionId id;
    GbkText client; // the client text, as the server names it
    GbkText target; // the target's address and port; empty while connecting
    std::chrono::system_clock::time_point since {};
    std::int64_t bytesFromClient = 0;
    std::int64_t bytesFromTarget = 0;
    ConnectionStage stage = ConnectionStage::connecting;
};

// The connections of one mapping, gathered from every socket loop, and
// their closing, for whoever shows them on the window's thread.
//
// Neither side waits for the other: a request is handed to every loop,
// each loop looks at its own links between its events and hands its part
// back to the window's thread, which puts the parts together. So no loop
// takes a lock for it, and the window's thread never stops for a loop.
class MappingConnections {
public:
    using Answer = std::function<void(std::vector<ConnectionView> connections)>;

    // `postToWindow` runs a task on the window's thread later; any thread
    // may call it.
    MappingConnections(RelayLoops& loops, RelayLoops::WindowPoster postToWindow);
    // Answers still on their way are dropped.
    ~MappingConnections();
    MappingConnections(const MappingConnections&) = delete;
    MappingConnections& operator=(const MappingConnections&) = delete;

    // From the window's thread: asks for the connections of the mapping
    // whose own server is `front`, and returns at once. `answer` runs on the
    // window's thread once every loop has answered, with the connections
    // oldest first.
    void collect(const ServerComponent& front, Answer answer);
    // From the window's thread: closes each connection named, as its client
    // leaving would close it, and returns at once. One that has ended by
    // then is simply gone, and a later connection of its link is left alone.
    void disconnect(const std::vector<ConnectionId>& connections);

private:
    struct Gathering;

    RelayLoops& m_loops;
    // The window's side; the loops hold it weakly.
    std::shared_ptr<Gathering> m_gathering;
};
