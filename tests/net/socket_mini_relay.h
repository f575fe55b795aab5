#pragma once

#include "net/relayed_pair.h"
#include "net/socket_components.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// One accepted connection at a time relayed to a target on 127.0.0.1 by the
// socket layer's relayed pair, copying (so the queues it paces can be
// watched); with half-close off, either end of stream closes the pair. It
// records what the pair did.
class MiniRelay final : public RelayedPairObserver {
public:
    MiniRelay(EventLoop& loop, std::uint16_t targetPort, bool halfClose = true);

    // True while a client is relayed (from its entry until it has left).
    bool carrying() const { return m_pair.inUse(); }
    // Ends the relayed connection from the relay's side.
    void close() { m_pair.close(); }

    ServerComponent server;
    ClientComponent outbound;
    std::size_t largestOutboundQueue = 0;
    std::size_t largestClientQueue = 0;
    int clientsEntered = 0;
    int clientsLeft = 0;
    int connectsFailed = 0;
    int targetBreaks = 0;
    // Why the last relayed connection ended, as the pair told it.
    std::optional<End> lastEnd;

private:
    void pairBytes(RelayedPair& pair, Side from, std::size_t count) override;
    void pairEnded(RelayedPair& pair, End why) override;

    RelayedPair m_pair;
    std::uint16_t m_targetPort;
};
