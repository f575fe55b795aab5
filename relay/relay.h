#pragma once

// The relay of accepted connections: the link table and its handlers.
#include "relay/connection_relay.h"
#include "relay/relay_columns.h"
#include "relay/relay_link_table.h"
