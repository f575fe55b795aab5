#include "relay/loop_relay.h"

LoopRelay::LoopRelay(EventLoop& loop, AddressCounts& addresses, std::function<void()> columnsMarked)
    : m_loop(loop)
    , m_mappings(addresses, std::move(columnsMarked))
    , m_templateServer(std::make_unique<ServerComponent>(loop, m_relay.serverHandlers()))
    , m_templateClient(std::make_unique<ClientComponent>(loop, m_relay.clientHandlers()))
{
    // A half-close is passed on, not taken for the peer's leaving.
    m_templateServer->setHalfClose(true);
    m_templateClient->setHalfClose(true);
    m_relay.attach(*m_templateClient);
}

LoopRelay::~LoopRelay()
{
    // The copies go with the templates; no handler runs any more.
    m_templateServer.reset();
    m_templateClient.reset();
}

ServerComponent& LoopRelay::serverFor(const ServerComponent& front, std::shared_ptr<MappingShare> mapping)
{
    ServerComponent*& server = m_servers[&front];
    if (server == nullptr)
        server = &copyComponent(*m_templateServer);
    // Done on every call, since closeMapping removes the mapping but leaves the server in
    // m_servers for reuse.
    m_mappings.add(*server, std::move(mapping));
    return *server;
}

ServerComponent* LoopRelay::serverOf(const ServerComponent& front) const
{
    const auto found = m_servers.find(&front);
    return found == m_servers.end() ? nullptr : found->second;
}

void LoopRelay::closeMapping(const ServerComponent& front)
{
    ServerComponent* server = serverOf(front);
    if (server == nullptr)
        return;
    server->acceptFrom({});
    ConnectionRelay::closeMappingConnections(*server);
    // Its events, should any still come, find no mapping.
    m_mappings.remove(*server);
}

void LoopRelay::closeAll()
{
    for (auto& [front, server] : m_servers) {
        server->acceptFrom({});
        server->disconnectAllClients();
    }
}
