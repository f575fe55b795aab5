#pragma once

#include "net/client_component.h"
#include "net/server_component.h"
#include "relay/connection_relay.h"
#include "relay/loop_mappings.h"
#include "relay/relay_link_table.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

class EventLoop;

// The relay of one socket loop: its template server and client (the loop's
// own "服务器2" and "客户2"), its links, and for every mapping that listens
// its own server, which accepts from the mapping's listener together with
// the other loops' servers. Everything here runs on the loop's thread.
class LoopRelay {
public:
    LoopRelay(EventLoop& loop, AddressCounts& addresses, std::function<void()> columnsMarked);
    ~LoopRelay();
    LoopRelay(const LoopRelay&) = delete;
    LoopRelay& operator=(const LoopRelay&) = delete;

    EventLoop& loop() { return m_loop; }
    ServerComponent& templateServer() { return *m_templateServer; }
    ClientComponent& templateClient() { return *m_templateClient; }
    RelayLinkTable& links() { return m_links; }
    ConnectionRelay& relay() { return m_relay; }

    // This loop's server of the mapping whose own server is `front`, made on
    // first use; nullptr when there is none.
    ServerComponent& serverFor(const ServerComponent& front, std::shared_ptr<MappingShare> mapping);
    ServerComponent* serverOf(const ServerComponent& front) const;
    // Delete: the mapping's connections on this loop close, its links are
    // freed, and the loop forgets it.
    void closeMapping(const ServerComponent& front);
    // Exit: every relayed connection of this loop closes.
    void closeAll();

private:
    EventLoop& m_loop;
    LoopMappings m_mappings;
    RelayLinkTable m_links;
    ConnectionRelay m_relay { m_mappings, m_links };
    std::unique_ptr<ServerComponent> m_templateServer;
    std::unique_ptr<ClientComponent> m_templateClient;
    // The mapping's own server (on the window's thread, never touched here)
    // -> this loop's server of it, a copy of the template.
    std::unordered_map<const ServerComponent*, ServerComponent*> m_servers;
};
