#pragma once

#include "net/socket_address.h"
#include "net/socket_connection.h"
#include "net/socket_tuning.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The settings a copy takes from the component it is made from.
struct ComponentSettings {
    // The peer's end of stream is passed on (inputEnded), not taken for its
    // leaving.
    bool halfClose = false;
    std::chrono::milliseconds idleTimeout = kHalfCloseIdleTimeout;
    // Clients only: the whole connect, name lookup included.
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
};

// What a handler looks at while it runs: currentData(), forwardedBytes().
struct ComponentEvent {
    std::span<const std::uint8_t> data;
    std::size_t forwarded = 0;
    // A client's events name no peer; a server's do (ServerEvent).
    void setPeer(PeerKey) { }
};

// What the server and the client component have in common; the inside of
// each derives from it: a tag, the settings, the handlers that a template and
// every copy made of it raise their events into, the copies the template
// keeps, the raising of an event, and what a connection's news become.
// `Event` is what their handlers look at: a ComponentEvent, and more for a
// server.
template <class Component, class Handlers, class Event> class ComponentCore : public ConnectionOwner {
public:
    using Handler = std::function<void(Component&)>;

    ComponentCore(const ComponentCore&) = delete;
    ComponentCore& operator=(const ComponentCore&) = delete;

    const GbkText& tag() const { return m_tag; }
    void setTag(GbkText tag) { m_tag = std::move(tag); }
    ComponentSettings& settings() { return m_settings; }
    const ComponentSettings& settings() const { return m_settings; }
    const Event& current() const { return m_current; }

    // The template keeps the copy as long as it lives itself.
    Component& keep(std::unique_ptr<Component> copy);
    // A template's copies go first, before anything of its own.
    void dropCopies();

    // Calls the event's handler, if there is one, on this event. An event
    // raised from inside a handler (the clientLeft that disconnectClient
    // raises) leaves the outer handler's event intact.
    void raise(
        Handler Handlers::*event, PeerKey peer = 0, std::span<const std::uint8_t> data = {}, std::size_t forwarded = 0);

    // A connection's news, the same for both components.
    void connectionData(Connection& connection, std::span<const std::uint8_t> bytes) final;
    void connectionForwarded(Connection& connection, std::size_t bytes) final;
    void connectionInputEnded(Connection& connection) final;
    void connectionBroken(Connection& connection) final;
    void connectionDrained(Connection& connection) final;

protected:
    ComponentCore(Component& self, Handlers handlers);
    // The core of a copy of `original`: its handlers and settings, and kept
    // by its template.
    ComponentCore(Component& self, const ComponentCore& original);
    ~ComponentCore() = default;

    // The connection is gone for its owner: a break, or, outside half-close
    // mode, the peer's end of stream. Each component reports that its own
    // way.
    virtual void connectionLeft(Connection& connection) = 0;

private:
    struct Family {
        Handlers handlers;
        std::vector<std::unique_ptr<Component>> copies;
    };

    Component& m_self;
    // Made by a template; its copies point at it, and it outlives them.
    std::unique_ptr<Family> m_ownFamily;
    Family* m_family;
    GbkText m_tag;
    ComponentSettings m_settings;
    Event m_current {};
    int m_depth = 0;
};

template <class Component, class Handlers, class Event>
ComponentCore<Component, Handlers, Event>::ComponentCore(Component& self, Handlers handlers)
    : m_self(self)
    , m_ownFamily(std::make_unique<Family>(Family { std::move(handlers), {} }))
    , m_family(m_ownFamily.get())
{
}

template <class Component, class Handlers, class Event>
ComponentCore<Component, Handlers, Event>::ComponentCore(Component& self, const ComponentCore& original)
    : m_self(self)
    , m_family(original.m_family)
    , m_settings(original.m_settings)
{
}

template <class Component, class Handlers, class Event>
Component& ComponentCore<Component, Handlers, Event>::keep(std::unique_ptr<Component> copy)
{
    m_family->copies.push_back(std::move(copy));
    return *m_family->copies.back();
}

template <class Component, class Handlers, class Event> void ComponentCore<Component, Handlers, Event>::dropCopies()
{
    if (m_ownFamily != nullptr) {
        m_ownFamily->copies.clear();
    }
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::raise(
    Handler Handlers::*event, PeerKey peer, std::span<const std::uint8_t> data, std::size_t forwarded)
{
    // A handler may not destroy the component that raised its event, so
    // the template, and with it the handlers, outlive the call.
    const Handler& handler = m_family->handlers.*event;
    if (!handler) {
        return;
    }
    // Only a nested event needs the outer one kept: the common case copies
    // nothing.
    std::optional<Event> outer;
    if (m_depth > 0) {
        outer.emplace(m_current);
    }
    m_current.setPeer(peer);
    m_current.data = data;
    m_current.forwarded = forwarded;
    ++m_depth;
    handler(m_self);
    --m_depth;
    if (outer) {
        m_current = std::move(*outer);
        return;
    }
    // What a handler saw is not to be looked at afterwards (the read buffer
    // is the loop's); a server's client text stays, its buffer reused.
    m_current.data = {};
    m_current.forwarded = 0;
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionData(
    Connection& connection, std::span<const std::uint8_t> bytes)
{
    raise(&Handlers::dataArrived, connection.peer(), bytes);
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionForwarded(Connection& connection, std::size_t bytes)
{
    raise(&Handlers::dataForwarded, connection.peer(), {}, bytes);
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionInputEnded(Connection& connection)
{
    if (!m_settings.halfClose) {
        // The peer's end is its leaving; what is still queued for it is
        // delivered all the same.
        connectionLeft(connection);
        return;
    }
    connection.watchIdle();
    raise(&Handlers::inputEnded, connection.peer());
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionBroken(Connection& connection)
{
    connectionLeft(connection);
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionDrained(Connection& connection)
{
    raise(&Handlers::sendQueueDrained, connection.peer());
}
