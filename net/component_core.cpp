#include "net/component_core.h"

#include "net/client_component.h"
#include "net/server_component_impl.h"

#include <optional>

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
void ComponentCore<Component, Handlers, Event>::raise(Handler Handlers::*event, PeerKey peer, RelayedPair* pair,
    std::span<const std::uint8_t> data, std::size_t forwarded)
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
    m_current.pair = pair;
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
    m_current.pair = nullptr;
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionData(
    Connection& connection, std::span<const std::uint8_t> bytes)
{
    raise(&Handlers::dataArrived, connection.peer(), connection.pair(), bytes);
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionForwarded(Connection& connection, std::size_t bytes)
{
    raise(&Handlers::dataForwarded, connection.peer(), connection.pair(), {}, bytes);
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
    raise(&Handlers::inputEnded, connection.peer(), connection.pair());
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionBroken(Connection& connection)
{
    connectionLeft(connection);
}

template <class Component, class Handlers, class Event>
void ComponentCore<Component, Handlers, Event>::connectionDrained(Connection& connection)
{
    raise(&Handlers::sendQueueDrained, connection.peer(), connection.pair());
}

template class ComponentCore<ServerComponent, ServerHandlers, ServerEvent>;
template class ComponentCore<ClientComponent, ClientHandlers, ComponentEvent>;
