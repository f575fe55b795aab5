#pragma once

// The relay of accepted connections: the link table and its handlers.
#include "relay/relay_link_table.h"
