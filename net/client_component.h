#pragma once

#include "net/probe_connect.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class EventLoop;
class ClientComponent;

struct ClientHandlers {
    std::function<void(ClientComponent& source)> dataArrived;
    // The peer closed; the connection stays open until disconnect() or the
    // next connect().
    std::function<void(ClientComponent& source)> connectionBroken;
    // The send queue fell below the low-water mark after passing the high one.
    std::function<void(ClientComponent& source)> sendQueueDrained;
};


// An event-driven IPv4 TCP client connection. A handler may call anything on
// any component, except destroy the component that raised its event.
class ClientComponent {
public:
    ClientComponent(EventLoop& loop, ClientHandlers handlers);
    ~ClientComponent();
    ClientComponent(const ClientComponent&) = delete;
    ClientComponent& operator=(const ClientComponent&) = delete;

    const GbkText& tag() const;
    void setTag(GbkText tag);

    // Closes any previous connection without an event (its queued bytes are
    // still delivered), resolves the address (dotted IPv4 or a host name,
    // first IPv4 address) and blocks until the connection is made, has failed
    // or the connect timeout has passed; the name lookup counts against the
    // same timeout. No event is dispatched meanwhile. A port outside 1…65535
    // fails at once.
    bool connect(const GbkText& address, std::int32_t port);
    // For tests and probes; copies start with their template's timeout.
    void setConnectTimeout(std::chrono::milliseconds timeout);

    // True from a successful connect until disconnect() or the next connect(),
    // also after connectionBroken.
    bool connected() const;
    // Hands the bytes over whole: what the kernel does not take at once waits
    // in the queue, in order. After a reset the bytes are dropped.
    void send(std::span<const std::uint8_t> bytes);
    // Closes without an event; queued bytes are still delivered.
    void disconnect();

    // Valid inside dataArrived: what one read returned, in the loop's shared
    // read buffer (no copy). Send it on before the handler returns.
    std::span<const std::uint8_t> currentData() const;

    // Flow control for a relay: past kSendQueueHighWater the feeding side
    // should pause; sendQueueDrained says when to resume. setReading(false)
    // stops reading (and so dataArrived and connectionBroken) until resumed.
    std::size_t queuedBytes() const;
    void setReading(bool reading);

    class Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

ClientComponent& copyComponent(ClientComponent& templateClient);
