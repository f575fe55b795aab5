#pragma once

// The event-driven TCP components and the loop they run on.
#include "relay/client_component.h"
#include "relay/event_loop.h"
#include "relay/server_component.h"
#include "relay/socket_limits.h"
#include "relay/socket_tuning.h"
