#pragma once

#include "net/client_component.h"
#include "net/event_loop.h"
#include "net/server_component.h"

#include <cstdint>

// The program's own socket components made ready in a test.

// Writes a fresh unused port into the server until it listens.
bool listenOnSomePort(ServerComponent& server);

// Starts a connect and runs the loop until it has ended; answers connected().
bool connectAndWait(EventLoop& loop, ClientComponent& client, const GbkText& address, std::int32_t port);
