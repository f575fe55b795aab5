#pragma once

#include "support/gbk_text.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class EventLoop;
class ServerComponent;

// Handlers are shared by a template and every copy made of it; each receives
// the component that raised the event (its event source).
struct ServerHandlers {
    std::function<void(ServerComponent& source)> clientEntered;
    std::function<void(ServerComponent& source)> dataArrived;
    std::function<void(ServerComponent& source)> clientLeft;
    // A connection's send queue has fallen below the low-water mark after it
    // had passed the high-water mark: whoever paused the feeding side resumes it.
    std::function<void(ServerComponent& source)> sendQueueDrained;
};

// An event-driven IPv4 TCP listener with its accepted connections, each named
// by its client text "a.b.c.d:port". A handler may call anything on any
// component (close the very connection whose event it handles, write the
// port, connect a client), except destroy the component that raised its event.
class ServerComponent {
public:
    ServerComponent(EventLoop& loop, ServerHandlers handlers);
    ~ServerComponent();
    ServerComponent(const ServerComponent&) = delete;
    ServerComponent& operator=(const ServerComponent&) = delete;

    const GbkText& tag() const;
    void setTag(GbkText tag);

    // Writing a different port of 1 or more re-listens on every local address;
    // 0 closes the listener; the current value does nothing. Accepted
    // connections survive. A failed listen is silent: see listening().
    std::int32_t port() const;
    void setPort(std::int32_t port);
    bool listening() const;

    // Valid inside an event handler of this component. The data is what one
    // read returned, in the loop's shared read buffer (no copy): send it on
    // before the handler returns.
    const GbkText& currentClient() const;
    std::span<const std::uint8_t> currentData() const;

    // Hands the bytes over whole; what the kernel does not take at once waits
    // in the connection's queue. An unknown client text does nothing.
    void sendTo(const GbkText& client, std::span<const std::uint8_t> bytes);

    // Closes the connection (its queued bytes are still delivered) and raises
    // clientLeft for it, nested, before returning; the caller's own
    // currentClient() and currentData() are back in place afterwards.
    // When the peer closes, clientLeft comes after the data it sent, and from
    // then on its text names no open connection.
    void disconnectClient(const GbkText& client);

    // Flow control for a relay: how much waits to be sent to a client (past
    // kSendQueueHighWater the feeding side should pause), and whether the
    // component reads from it. An unknown text answers 0 / does nothing.
    std::size_t queuedBytes(const GbkText& client) const;
    void setReading(const GbkText& client, bool reading);
    std::size_t connectionCount() const;

    class Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// A new idle component raising its events into the template's handlers. The
// template owns it; it lives as long as the template.
ServerComponent& copyComponent(ServerComponent& templateServer);
