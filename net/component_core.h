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
    // The relayed pair the connection belongs to, if any.
    RelayedPair* pair = nullptr;
    // A client's events name no peer; a server's do (ServerEvent).
    void setPeer(PeerKey) { }
};

// What the server and the client component have in common; the inside of
// each derives from it: a tag, the settings, the handlers that a template and
// every copy made of it raise their events into, the copies the template
// keeps, the raising of an event, and what a connection's news become.
// `Event` is what their handlers look at: a ComponentEvent, and more for a
// server. Made for those two only (component_core.cpp).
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
    // `pair` is the relayed pair the connection is one side of.
    void raise(Handler Handlers::*event, PeerKey peer = {}, RelayedPair* pair = nullptr,
        std::span<const std::uint8_t> data = {}, std::size_t forwarded = 0);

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

    // The component this is the inside of.
    Component& self() { return m_self; }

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
