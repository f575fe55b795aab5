// The small relay the socket tests drive (see socket_mini_relay.h). It lives
// in a _test source because the socket test program is made of those.
#include "socket_mini_relay.h"

#include <algorithm>

MiniRelay::MiniRelay(EventLoop& loop, std::uint16_t targetPort, bool halfClose)
    : server(loop, RelayedPair::serverHandlers([this](ServerComponent& source) {
        ++clientsEntered;
        m_pair.start(source, source.currentPeer(), "127.0.0.1", m_targetPort);
    }))
    , outbound(loop, RelayedPair::clientHandlers())
    , m_pair(outbound, *this, RelayedPair::Forwarding::copy)
    , m_targetPort(targetPort)
{
    server.setHalfClose(halfClose);
    outbound.setHalfClose(halfClose);
}

void MiniRelay::pairBytes(RelayedPair& pair, Side from, std::size_t)
{
    if (from == Side::client) {
        largestOutboundQueue = std::max(largestOutboundQueue, pair.queuedForTarget());
    } else {
        largestClientQueue = std::max(largestClientQueue, pair.queuedForClient());
    }
}

void MiniRelay::pairEnded(RelayedPair&, End why)
{
    ++clientsLeft;
    lastEnd = why;
    connectsFailed += why == End::connectFailed ? 1 : 0;
    targetBreaks += why == End::targetGone ? 1 : 0;
}
