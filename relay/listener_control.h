#pragma once

#include "net/socket_address.h"
#include "store/mapping_list.h"
#include "store/mapping_table.h"
#include "support/gbk_text.h"

#include <cstdint>
#include <optional>
#include <vector>

class ServerComponent;

// Whether a mapping's server listens, and its row's status in step with that.
// A probe connection to the mapping's input address and port decides: a port
// that answers is taken (StatusPortConflict, unless the row already shows
// StatusMapped), one that does not is taken by the mapping's server, which
// listens on the input address: a numeric address as it stands ("0.0.0.0"
// every IPv4 address, "::" every address of both families), "localhost" on
// ::1 and 127.0.0.1, a host name on its first address as the probe resolved
// it. The probe tries every address the server is to listen on ("::" on
// both loopbacks). A listen that
// then fails (a name that does not resolve, an address that is not this
// machine's, the port in use on that address, no permission, a port outside
// 1…65535 or a text without a number) shows StatusPortConflict too: a row
// must never claim a listener that does not exist. The record's
// listenFailure keeps why, for the row's tooltip.
//
// Everything but runProbe belongs on the event thread. The probe blocks (up
// to the connect timeout), so a worker may run it between beginProbe and
// finishProbe; the status and port writes of finishProbe are then one step
// on the event thread.

// The input port text as a number, any fraction dropped; 0 without a number.
// The same number is probed, listened on and compared by the stop rule.
std::int32_t inputPortNumber(const GbkText& inputPort);

// One probe of one mapping, carried from the event thread to a worker and back.
struct ListenerProbe {
    ServerComponent* server = nullptr; // names the mapping, whatever its position by then
    std::int32_t position = 0; // where it stood at beginProbe: looked at first
    GbkText inputAddress;
    GbkText inputPort;
    bool answered = false; // the result: something accepted the connection
    // Where the server is to listen: the input address resolved once, for the
    // probe and the listen alike. None when it does not resolve.
    std::vector<IpAddress> listenAddresses;
};

// What the probe of the mapping at `position` needs, copied so that a worker
// can run it without touching the table.
ListenerProbe beginProbe(const MappingTable& table, std::int32_t position);
// Any thread; touches no shared state. Resolves the input address, then
// probes it; the whole takes at most the connect timeout. The connection is
// closed as soon as it is made: the probe neither holds the port's owner nor
// counts as a client.
void runProbe(ListenerProbe& probe);
// Sets the row's status and, for a free port, makes the server listen. Does
// nothing when the mapping is gone or its input address or port changed
// since beginProbe: the probe then tells nothing about it.
void finishProbe(MappingTable& table, MappingList& list, const ListenerProbe& probe);

// All three at once on the event thread (the load at start-up).
void probeAndListen(MappingTable& table, MappingList& list, std::int32_t position);

// "停止" for the mapping at `position`: closes its listener; the row shows
// StatusNotStarted unless its input port number is 0 (no port to compare).
void stopListener(MappingTable& table, MappingList& list, std::int32_t position);
