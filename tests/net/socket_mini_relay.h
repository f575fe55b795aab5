#pragma once

#include "net/socket_components.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// One accepted connection relayed to a target on 127.0.0.1, paced and closed
// the way a relay built on the components does it: the client is not read
// until the outbound connect has finished; a side stops being read while the
// other side's queue is at the high-water mark and resumes when it drains;
// in half-close mode an end of input is passed on as a shutdown of the other
// side, and the pair is closed once both directions have ended; a reset or a
// failed connect closes both sides.
class MiniRelay {
public:
    MiniRelay(EventLoop& loop, std::uint16_t targetPort, bool halfClose = true);

    // True while a client is relayed (from its entry until it has left).
    bool carrying() const { return !m_client.empty(); }

    ServerComponent server;
    ClientComponent outbound;
    std::size_t largestOutboundQueue = 0;
    std::size_t largestClientQueue = 0;
    int clientsEntered = 0;
    int clientsLeft = 0;
    int connectsFailed = 0;
    int targetBreaks = 0;

private:
    ServerHandlers serverHandlers();
    ClientHandlers clientHandlers();
    void closePair();

    std::uint16_t m_targetPort;
    std::string m_client;
    bool m_clientEnded = false;
    bool m_targetEnded = false;
};
