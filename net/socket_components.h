#pragma once

// The event-driven TCP components and the loop they run on.
#include "net/client_component.h"
#include "net/event_loop.h"
#include "net/probe_connect.h"
#include "net/server_component.h"
#include "net/socket_limits.h"
#include "net/socket_tuning.h"
