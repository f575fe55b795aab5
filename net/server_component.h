#pragma once

#include "net/socket_address.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class ClientComponent;
class EventLoop;
class Connection;
class ListenDescriptor;
class RelayedPair;
class ServerComponent;

// Handlers are shared by a template and every copy made of it; each receives
// the component that raised the event (its event source).
struct ServerHandlers {
    std::function<void(ServerComponent& source)> clientEntered {};
    std::function<void(ServerComponent& source)> dataArrived {};
    // The connection is gone: reset or error, disconnectClient (nested, before
    // it returns), disconnectAllClients, the half-close idle timeout, and,
    // outside half-close mode, the peer's end of stream.
    std::function<void(ServerComponent& source)> clientLeft {};
    // A connection's send queue has fallen below the low-water mark (or was
    // dropped) after a send had taken it to the high-water mark: whoever
    // paused the feeding side resumes it.
    std::function<void(ServerComponent& source)> sendQueueDrained {};
    // Half-close mode only: the client ended its sending side, after all the
    // data it sent. The connection stays open for sending.
    std::function<void(ServerComponent& source)> inputEnded {};
    // For a client whose connection is paired with an outbound's
    // (Connection::pairWith, as a relayed pair does): in place of
    // dataArrived, forwardedBytes() more bytes of the client went on to the
    // outbound inside the kernel.
    std::function<void(ServerComponent& source)> dataForwarded {};
};

// An event-driven TCP listener with its accepted connections, each named by
// its client text "a.b.c.d:port" (IPv4, also a mapped client of "::") or
// "[address]:port" (IPv6). A handler may call anything on any
// component (close the very connection whose event it handles, write the
// port, connect a client), except destroy the component that raised its event.
// Every close delivers what is queued for the peer before the connection ends.
class ServerComponent {
public:
    ServerComponent(EventLoop& loop, ServerHandlers handlers);
    ~ServerComponent();
    ServerComponent(const ServerComponent&) = delete;
    ServerComponent& operator=(const ServerComponent&) = delete;

    const GbkText& tag() const;
    void setTag(GbkText tag);

    // Writing a different port of 1 or more re-listens on the listen
    // address; 0 closes the listener; the current value does nothing.
    // Accepted connections survive. A failed listen is silent: see
    // listening().
    std::int32_t port() const;
    void setPort(std::int32_t port);
    bool listening() const;
    // Why the last port or address write did not make it listen: the errno
    // of the bind or listen (EADDRINUSE, EACCES, EADDRNOTAVAIL …); 0 while
    // listening, after a write of 0, and for a port outside 1…65535.
    int listenError() const;
    // Where the listener binds, one socket per address: "0.0.0.0" (the
    // default) for every IPv4 address, "::" for every address of both
    // families. Writing different ones while a port is set re-listens there,
    // as a port write does. It listens only when every address does, except
    // that of several addresses one of a family the machine lacks (::1
    // without IPv6) is left out.
    const std::vector<IpAddress>& listenAddresses() const;
    void setListenAddresses(std::vector<IpAddress> addresses);

    // Spreading the accepting over other loops. With a spread set, a port
    // write opens the listening socket here (so listening() answers at once)
    // but hands it to `spread` instead of watching it on this loop; the
    // listener going away (port write, destruction) hands nullptr first, and
    // `spread` returns only once no loop watches the old socket any more.
    // It learns which component (this one, or a copy) listens, and gets one
    // listening socket per listen address (none when they go away).
    // Copies made afterwards take it.
    using ListenerSpread
        = std::function<void(ServerComponent& server, const std::vector<std::shared_ptr<ListenDescriptor>>& listeners)>;
    void setListenerSpread(ListenerSpread spread);
    // Sharing listeners opened elsewhere, in two steps each run on this
    // component's loop, for every sharer: first each takes a turn (slot) in
    // dealing out each listener's connections, then each starts accepting
    // from all of them; none stops accepting. Its own port stays as it is.
    void takeTurnsFrom(const std::shared_ptr<ListenDescriptor>& listener, std::size_t slot);
    void acceptFrom(const std::vector<std::shared_ptr<ListenDescriptor>>& listeners);

    // Half-close mode: a client's end of stream raises inputEnded instead of
    // clientLeft, and the connection stays open for sending until it is
    // closed, reset, or idle for the half-close timeout. Off by default.
    // Copies made afterwards take the template's settings.
    void setHalfClose(bool on);
    void setHalfCloseIdleTimeout(std::chrono::milliseconds timeout);

    // Valid inside an event handler of this component. The data is what one
    // read returned, in the loop's shared read buffer (no copy): send it on
    // before the handler returns.
    const GbkText& currentClient() const;
    // The same connection as a number, the peer's address and port, which
    // connection() and disconnectClient() also take: the relayed pair names
    // its client by it without writing or comparing a text.
    PeerKey currentPeer() const;
    std::span<const std::uint8_t> currentData() const;
    // Valid inside dataForwarded.
    std::size_t forwardedBytes() const;
    // The relayed pair the event's connection is one side of (nullptr for
    // one that is none): a handler reaches its pair without a look-up.
    RelayedPair* currentPair() const;
    // The client's connection, or nullptr: for the socket layer's own
    // relayed pair, which drives it from then on.
    Connection* connection(PeerKey peer) const;

    // Hands the bytes over whole; what the kernel does not take at once waits
    // in the connection's queue. An unknown client text does nothing.
    void sendTo(const GbkText& client, std::span<const std::uint8_t> bytes);

    // Once the queued bytes are delivered, ends our sending side (FIN); the
    // connection still reads. Bytes sent after this are dropped. An unknown
    // text does nothing.
    void shutdownWrite(const GbkText& client);

    // Closes the connection (its queued bytes are still delivered) and raises
    // clientLeft for it, nested, before returning; the caller's own
    // currentClient() and currentData() are back in place afterwards.
    // When the peer closes, clientLeft comes after the data it sent, and from
    // then on its text names no open connection.
    void disconnectClient(const GbkText& client);
    void disconnectClient(PeerKey peer);
    // The same for every accepted connection, one clientLeft each.
    void disconnectAllClients();

    // Flow control for a relay: how much waits to be sent to a client (once
    // a send leaves kSendQueueHighWater or more, the feeding side should
    // pause), and whether the component reads from it. A reset or error is
    // reported even while reading is off. An unknown text answers 0 / does
    // nothing.
    std::size_t queuedBytes(const GbkText& client) const;
    void setReading(const GbkText& client, bool reading);
    std::size_t connectionCount() const;

    // What copyComponent does: a new idle server raising its events into
    // this one's handlers, with its settings, kept by the template.
    ServerComponent& makeCopy();

private:
    class Impl;
    explicit ServerComponent(const Impl& original);
    std::unique_ptr<Impl> m_impl;
};

// A new idle component raising its events into the template's handlers, with
// the template's settings. The template owns it; it lives as long as the
// template.
ServerComponent& copyComponent(ServerComponent& templateServer);
