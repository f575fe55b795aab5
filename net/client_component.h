#pragma once

#include "net/connect_failure.h"
#include "net/socket_address.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

class ClientComponent;
class Connection;
class EventLoop;
class RelayedPair;

struct ClientHandlers {
    std::function<void(ClientComponent& source)> dataArrived {};
    // The connection broke: a reset or error, the half-close idle timeout,
    // and, outside half-close mode, the peer's end of stream. The connection
    // stays ours until disconnect() or the next connect().
    std::function<void(ClientComponent& source)> connectionBroken {};
    // The send queue fell below the low-water mark (or was dropped) after a
    // send had taken it to the high-water mark.
    std::function<void(ClientComponent& source)> sendQueueDrained {};
    // The connect started by connect() has ended; source.connected() tells
    // whether it succeeded. Always raised later from the loop, never inside
    // connect(), and never for a connect that was cancelled.
    std::function<void(ClientComponent& source)> connectFinished {};
    // Half-close mode only: the target ended its sending side, after all the
    // data it sent. The connection stays open for sending.
    std::function<void(ClientComponent& source)> inputEnded {};
    // While its connection is paired with a server's client
    // (Connection::pairWith, as a relayed pair does):
    // in place of dataArrived, forwardedBytes() more bytes of the target
    // went on to that client inside the kernel.
    std::function<void(ClientComponent& source)> dataForwarded {};
};

// An event-driven TCP client connection, of either family. A handler may call anything on
// any component, except destroy the component that raised its event. Every
// close delivers what is queued for the peer before the connection ends.
class ClientComponent {
public:
    ClientComponent(EventLoop& loop, ClientHandlers handlers);
    ~ClientComponent();
    ClientComponent(const ClientComponent&) = delete;
    ClientComponent& operator=(const ClientComponent&) = delete;

    const GbkText& tag() const;
    void setTag(GbkText tag);

    // Closes any previous connection without an event (its queued bytes are
    // still delivered) and cancels a connect under way, then starts a
    // connect and returns at once: connectFinished tells the outcome. A
    // numeric address (IPv4, or IPv6 with or without brackets) is used as it
    // is; "localhost" is ::1 and 127.0.0.1; a host name is looked up off the
    // event thread, to all its addresses. A target of several addresses is
    // raced (net/connect_race.h), `preferred` first when it is one of them.
    // The whole connect, lookup included, gives up after the connect
    // timeout. A port outside 1…65535, or a name that does not resolve,
    // fails the same way, later.
    void connect(const GbkText& address, std::int32_t port, const std::optional<IpAddress>& preferred = {});
    // Copies take their template's settings.
    void setConnectTimeout(std::chrono::milliseconds timeout);
    // Half-close mode: the target's end of stream raises inputEnded instead
    // of connectionBroken. Off by default.
    void setHalfClose(bool on);
    void setHalfCloseIdleTimeout(std::chrono::milliseconds timeout);

    // A connect is under way.
    bool connecting() const;
    // True from a successful connect until disconnect() or the next
    // connect(), also after connectionBroken and inputEnded.
    bool connected() const;
    // The address and port the connection reached (empty without one).
    PeerKey connectedPeer() const;
    // Valid inside connectFinished: why the connect failed (problem none
    // when it succeeded). Kept by no component, so read it there.
    const ConnectFailure& connectFailure() const;
    // Hands the bytes over whole: what the kernel does not take at once waits
    // in the queue, in order. Only while connected; bytes sent while
    // connecting, after a reset or after shutdownWrite() are dropped.
    void send(std::span<const std::uint8_t> bytes);
    // Once the queued bytes are delivered, ends our sending side (FIN); the
    // connection still reads.
    void shutdownWrite();
    // Closes without an event (queued bytes are still delivered), or cancels
    // the connect under way: no connectFinished follows.
    void disconnect();

    // Valid inside dataArrived: what one read returned, in the loop's shared
    // read buffer (no copy). Send it on before the handler returns.
    std::span<const std::uint8_t> currentData() const;
    // Valid inside dataForwarded.
    std::size_t forwardedBytes() const;

    // Flow control for a relay: once a send leaves kSendQueueHighWater or
    // more, the feeding side should pause; sendQueueDrained says when to
    // resume. setReading(false) stops reading (and so dataArrived and
    // inputEnded) until resumed; a reset or error is still reported at once.
    // Every connect() starts reading; a setReading while it is under way
    // applies to the connection it makes.
    std::size_t queuedBytes() const;
    void setReading(bool reading);

    // What copyComponent does: a new idle client raising its events into
    // this one's handlers, with its settings, kept by the template.
    ClientComponent& makeCopy();
    // The connection while there is one, else nullptr: for the socket
    // layer's own relayed pair, which drives it once the connect succeeded.
    Connection* connection() const;
    // The relayed pair this client is the outbound side of, if any: its
    // handlers reach the pair through it, and so does every connection it
    // makes.
    RelayedPair* pair() const;
    void setPair(RelayedPair* pair);

private:
    class Impl;
    explicit ClientComponent(const Impl& original);
    std::unique_ptr<Impl> m_impl;
};

// A new idle client raising its events into the template's handlers, with the
// template's settings. The template owns it; it lives as long as the template.
ClientComponent& copyComponent(ClientComponent& templateClient);
