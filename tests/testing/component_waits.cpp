#include "testing/component_waits.h"

#include "testing/condition_wait.h"
#include "testing/loopback_address.h"

bool listenOnSomePort(ServerComponent& server)
{
    // Another test may grab the port between our look and the listen.
    for (int attempt = 0; attempt < 20; ++attempt) {
        server.setPort(unusedLoopbackPort());
        if (server.listening()) {
            return true;
        }
    }
    return false;
}

bool connectAndWait(EventLoop& loop, ClientComponent& client, const GbkText& address, std::int32_t port)
{
    client.connect(address, port);
    loop.runUntil([&] { return !client.connecting(); }, kWait);
    return client.connected();
}
