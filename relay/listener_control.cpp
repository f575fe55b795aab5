#include "relay/listener_control.h"

#include "net/probe_connect.h"
#include "net/server_component.h"
#include "support/number_text.h"

#include <cmath>

namespace {

bool isPosition(const MappingTable& table, std::int32_t position)
{
    return position >= 1 && position <= table.size();
}

// The position whose record holds `server`, looking first where it stood;
// 0 when no record holds it any more.
std::int32_t positionOfServer(const MappingTable& table, const ServerComponent* server, std::int32_t hint)
{
    if (isPosition(table, hint) && table.at(hint).server == server)
        return hint;
    for (std::int32_t position = 1; position <= table.size(); ++position)
        if (table.at(position).server == server)
            return position;
    return 0;
}

// Listens on `port` unless already listening there. setPort with the current
// value does nothing, so a server whose earlier listen on this port failed is
// first set back to 0.
void listenOn(ServerComponent& server, std::int32_t port)
{
    if (server.port() == port && server.listening())
        return;
    server.setPort(0);
    server.setPort(port);
}

} // namespace

std::int32_t inputPortNumber(const GbkText& inputPort)
{
    return intFromText(inputPort);
}

ListenerProbe beginProbe(const MappingTable& table, std::int32_t position)
{
    ListenerProbe probe;
    if (!isPosition(table, position))
        return probe;
    const MappingRecord& record = table.at(position);
    probe.server = record.server;
    probe.position = position;
    probe.inputAddress = record.inputAddress;
    probe.inputPort = record.inputPort;
    return probe;
}

void runProbe(ListenerProbe& probe)
{
    probe.answered = probeConnect(probe.inputAddress, inputPortNumber(probe.inputPort));
}

void finishProbe(MappingTable& table, MappingList& list, const ListenerProbe& probe)
{
    if (!probe.server)
        return;
    const std::int32_t position = positionOfServer(table, probe.server, probe.position);
    if (position == 0)
        return;
    const MappingRecord& record = table.at(position);
    if (record.inputAddress != probe.inputAddress || record.inputPort != probe.inputPort)
        return;
    const std::int32_t row = position - 1;
    if (probe.answered) {
        // Taken. A row that already shows StatusMapped keeps it: the probe
        // may well have reached this mapping's own listener.
        if (list.getRowStatus(row) != StatusMapped)
            list.setRowStatus(row, StatusPortConflict);
        return;
    }
    listenOn(*record.server, inputPortNumber(record.inputPort));
    list.setRowStatus(row, record.server->listening() ? StatusMapped : StatusPortConflict);
}

void probeAndListen(MappingTable& table, MappingList& list, std::int32_t position)
{
    ListenerProbe probe = beginProbe(table, position);
    if (!probe.server)
        return;
    runProbe(probe);
    finishProbe(table, list, probe);
}

void startMapping(MappingTable& table, MappingList& list)
{
    const std::int32_t row = list.selectedRow();
    if (row >= 0)
        probeAndListen(table, list, row + 1);
}

void stopListener(MappingTable& table, MappingList& list, std::int32_t position)
{
    if (!isPosition(table, position))
        return;
    const MappingRecord& record = table.at(position);
    if (!record.server)
        return;
    record.server->setPort(0);
    // The port read back is 0 now; a row keeps its status only when its input
    // port number is 0 too.
    const double readBack = record.server->port();
    if (std::fabs(readBack - inputPortNumber(record.inputPort)) > 1e-7)
        list.setRowStatus(position - 1, StatusNotStarted);
}

void stopMapping(MappingTable& table, MappingList& list)
{
    const std::int32_t row = list.selectedRow();
    if (row >= 0)
        stopListener(table, list, row + 1);
}
