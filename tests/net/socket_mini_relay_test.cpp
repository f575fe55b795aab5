// The small relay the socket tests drive (see socket_mini_relay.h). It lives
// in a _test source because the socket test program is made of those.
#include "socket_mini_relay.h"

#include <algorithm>

// Carries bytes between one accepted client and one outbound connection by wiring the callbacks of
// the two components to each other. The client's entry starts the connect, its success opens the
// flow, and from then on what arrives on one side is sent on the other, with the queue of the
// receiving side deciding whether the sending side is read. Closing goes through the server, whose
// clientLeft handler clears the key and drops the outbound side. The handlers capture this, so the
// relay must stay at its address while they are in use.
MiniRelay::MiniRelay(EventLoop& loop, std::uint16_t targetPort, bool halfClose)
    : server(loop, serverHandlers())
    , outbound(loop, clientHandlers())
    , m_targetPort(targetPort)
{
    server.setHalfClose(halfClose);
    outbound.setHalfClose(halfClose);
}

void MiniRelay::closePair()
{
    // The nested clientLeft disconnects the outbound side.
    server.disconnectClient(m_client);
}

ServerHandlers MiniRelay::serverHandlers()
{
    return {
        .clientEntered =
            [this](ServerComponent& s) {
                ++clientsEntered;
                m_client = s.currentClient();
                // Flags left over from an earlier pair would make the first end of input close the
                // new one at once.
                m_clientEnded = false;
                m_targetEnded = false;
                s.setReading(m_client, false);
                outbound.connect("127.0.0.1", m_targetPort);
            },
        .dataArrived =
            [this](ServerComponent& s) {
                outbound.send(s.currentData());
                largestOutboundQueue = std::max(largestOutboundQueue, outbound.queuedBytes());
                // Checked after the send, so the queue can pass the mark by what that one send
                // added.
                if (outbound.queuedBytes() >= kSendQueueHighWater) {
                    s.setReading(m_client, false);
                }
            },
        .clientLeft =
            [this](ServerComponent&) {
                ++clientsLeft;
                m_client.clear();
                outbound.disconnect();
            },
        .sendQueueDrained = [this](ServerComponent&) { outbound.setReading(true); },
        .inputEnded =
            [this](ServerComponent&) {
                m_clientEnded = true;
                outbound.shutdownWrite();
                // Whichever side ends second closes the pair; the first to end only has its
                // shutdown passed on.
                if (m_targetEnded) {
                    closePair();
                }
            },
    };
}

ClientHandlers MiniRelay::clientHandlers()
{
    return {
        .dataArrived =
            [this](ClientComponent& c) {
                server.sendTo(m_client, c.currentData());
                largestClientQueue = std::max(largestClientQueue, server.queuedBytes(m_client));
                if (server.queuedBytes(m_client) >= kSendQueueHighWater) {
                    c.setReading(false);
                }
            },
        .connectionBroken =
            [this](ClientComponent&) {
                ++targetBreaks;
                closePair();
            },
        .sendQueueDrained = [this](ClientComponent&) { server.setReading(m_client, true); },
        .connectFinished =
            [this](ClientComponent& c) {
                // This handler hears both outcomes of a connect, so connected() has to tell them
                // apart.
                if (c.connected()) {
                    server.setReading(m_client, true);
                } else {
                    ++connectsFailed;
                    closePair();
                }
            },
        .inputEnded =
            [this](ClientComponent&) {
                m_targetEnded = true;
                server.shutdownWrite(m_client);
                if (m_clientEnded) {
                    closePair();
                }
            },
    };
}
