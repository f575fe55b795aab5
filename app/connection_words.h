#pragma once

#include "relay/mapping_connections.h"
#include "relay/mapping_share.h"
#include "store/mapping_table.h"

#include <QString>

#include <cstddef>
#include <optional>

// Every word the connections window shows: its column heads, the states
// of a connection, its title and its status line.

// The columns of the connections list, left to right.
enum ConnectionColumn : int {
    kConnectionClient,
    kConnectionTarget,
    kConnectionFamily,
    kConnectionSince,
    kConnectionFromClient,
    kConnectionFromTarget,
    kConnectionStage,
    kConnectionColumnCount,
};

QString connectionColumnHead(int column);
QString connectionStageWords(ConnectionStage stage);
// "IPv4" or "IPv6" for an address and port as the relay writes them; empty
// for none.
QString addressFamilyWords(const GbkText& addressAndPort);
// "查看连接 - " and the mapping: its remark, where it listens, where it relays to.
QString connectionsWindowTitle(const MappingRecord& mapping);
// How many connections, then the mapping's last failed connect, if any.
QString connectionsStatusText(std::size_t connections, const std::optional<LastConnectFailure>& lastFailure);
