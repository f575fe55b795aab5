#pragma once

#include "net/client_component.h"
#include "net/server_component.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

class Connection;
class RelayedPair;

// What a relayed pair tells whoever owns it.
class RelayedPairObserver {
public:
    enum class Side : bool { client, target };
    // Why a pair ended.
    enum class End : std::uint8_t {
        connectFailed, // the target never answered
        bothEnded, // each side ended its sending, after all it sent
        clientGone, // the client reset, was idle too long half-closed, or was
                    // closed by its server (disconnectAllClients)
        targetGone, // the target reset or was idle too long half-closed
        closed, // close()
    };

    // The target answered: from now on bytes flow.
    virtual void pairConnected(RelayedPair&) { }
    // `count` more bytes of `from` went on to the other side. The observer
    // may read the queues here but must not close the pair.
    virtual void pairBytes(RelayedPair& pair, Side from, std::size_t count) = 0;
    // Raised once per start(), nested in whatever ended the pair; both
    // connections are closed (without loss) and the pair is free again.
    virtual void pairEnded(RelayedPair& pair, End why) = 0;

protected:
    ~RelayedPairObserver() = default;
};

// One relayed connection: a client accepted by a server, its outbound
// connection to a target, and the whole policy of carrying bytes between
// them. Every rule of forwarding lives here:
//   1. The client is not read until the connect to the target has
//      finished; what it sends meanwhile waits in the kernel.
//   2. Then the two connections are paired in the socket layer (splice), so
//      bytes mostly go socket to socket inside the kernel; otherwise, or
//      when no pipe can be had, they are copied from the loop's read buffer.
//   3. A queue at the high-water mark pauses the side that feeds it, and
//      its draining below the low one resumes it: memory stays bounded
//      whatever the peers do.
//   4. A side's end of stream is passed on as our FIN to the other side
//      (after everything queued); the other direction keeps flowing.
//   5. Once both directions have ended the pair closes; a reset, a failed
//      connect or the half-close idle timeout of either side (the
//      components' half-close mode) closes it too. Every close delivers what
//      is queued.
//
// The pair drives its client's connection directly and finds itself on
// every event through the pointer both connections carry, never by text,
// tag or position. A pair is made once with its outbound client and reused
// for one client after another. Everything runs on the loop's thread.
class RelayedPair {
public:
    enum class Forwarding : bool {
        copy, // through the process, as the components hand the bytes over
        splice, // socket to socket inside the kernel wherever it can
    };

    // `outbound` is the pair's for as long as it lives. The pair asks
    // nothing of its components as it goes, so they may go before or after
    // it, in one step with it: no event may reach a pair that is gone.
    RelayedPair(ClientComponent& outbound, RelayedPairObserver& observer, Forwarding forwarding);
    RelayedPair(const RelayedPair&) = delete;
    RelayedPair& operator=(const RelayedPair&) = delete;

    // Starts relaying `client`, just accepted by `server`, to
    // `address`:`port`, trying `preferred` first when the address stands for
    // several (the one that answered last). With the server and the outbound in half-close mode
    // (as the relay runs them) each end is passed on; outside it either end
    // closes the pair. The pair must be free; an unknown client does nothing.
    void start(ServerComponent& server, PeerKey client, const GbkText& address, std::int32_t port,
        const std::optional<IpAddress>& preferred = {});
    // Closes both connections; pairEnded(closed) is raised before it returns.
    void close();

    bool inUse() const { return m_server != nullptr; }
    // The connect is under way (inside pairEnded: it was as the pair ended).
    bool connecting() const { return m_connecting; }
    // Each side's end of stream has been passed on to the other side.
    bool clientEnded() const { return m_clientEnded; }
    bool targetEnded() const { return m_targetEnded; }
    ServerComponent* server() const { return m_server; }
    PeerKey client() const { return m_client; }
    ClientComponent& outbound() const { return m_outbound; }
    // The target's address and port once its connect succeeded, else none.
    PeerKey targetPeer() const;
    std::size_t queuedForClient() const;
    std::size_t queuedForTarget() const;

    // The handlers of the template server and client whose copies carry
    // pairs: every event of a paired connection goes to its pair. The owner
    // gives clientEntered, where it starts a pair or refuses the client.
    static ServerHandlers serverHandlers(std::function<void(ServerComponent&)> clientEntered);
    static ClientHandlers clientHandlers();

private:
    // Events of either side.
    void fromClient(std::span<const std::uint8_t> copied, std::size_t count);
    void fromTarget(std::span<const std::uint8_t> copied, std::size_t count);
    void clientDrained();
    void targetDrained();
    void clientInputEnded();
    void targetInputEnded();
    void connectFinished(bool connected);
    void clientLeft();

    void resumeClient();
    // Closes the client (and so, nested, the whole pair) for `why`.
    void finish(RelayedPairObserver::End why);

    ClientComponent& m_outbound;
    RelayedPairObserver& m_observer;
    ServerComponent* m_server = nullptr;
    // The two connections while the pair stands; the target's once its
    // connect succeeded.
    Connection* m_clientConnection = nullptr;
    Connection* m_targetConnection = nullptr;
    PeerKey m_client;
    Forwarding m_forwarding;
    RelayedPairObserver::End m_ending = RelayedPairObserver::End::clientGone;
    bool m_connecting : 1 = false;
    bool m_clientPaused : 1 = false; // the target's queue is full
    bool m_targetPaused : 1 = false; // the client's queue is full
    bool m_clientEnded : 1 = false;
    bool m_targetEnded : 1 = false;
};
