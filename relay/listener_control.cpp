#include "relay/listener_control.h"

#include "net/monotonic_clock.h"
#include "net/name_resolver.h"
#include "net/probe_connect.h"
#include "net/server_component.h"
#include "support/number_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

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

// Listens on `address`:`port` unless already listening there. setPort with
// the current value does nothing, so a server whose earlier listen on this
// port failed is first set back to 0.
void listenOn(ServerComponent& server, Ipv4Address address, std::int32_t port)
{
    if (server.port() == port && server.listenAddress() == address && server.listening())
        return;
    server.setPort(0);
    server.setListenAddress(address);
    server.setPort(port);
}

std::string dottedText(Ipv4Address address)
{
    in_addr network {};
    network.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &network, text, sizeof text);
    return text;
}

// Why `server` does not listen after the probe found the port free.
ListenFailure listenFailureOf(const ListenerProbe& probe, const ServerComponent& server, std::int32_t port)
{
    if (!probe.listenAddress)
        return ListenFailure { ListenProblem::nameUnresolved, 0, kEveryLocalAddress, port };
    if (port < 1 || port > 65535)
        return ListenFailure { ListenProblem::portOutOfRange, 0, *probe.listenAddress, port };
    return ListenFailure { listenProblemOf(server.listenError()), server.listenError(), *probe.listenAddress, port };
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
    const std::int64_t deadline = monotonicNanos() + nanosOf(kConnectTimeout);
    probe.answered = false;
    probe.listenAddress.reset();
    const auto resolved = NameResolver::processWide().resolve(probe.inputAddress, deadline);
    if (!resolved)
        return; // nothing answers at a name that does not resolve, nor can we listen there
    probe.listenAddress = ntohl(resolved->s_addr);
    // The dotted text asks no name server again; the lookup's time counts
    // against the same timeout.
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(deadline - monotonicNanos()));
    probe.answered
        = left.count() > 0 && probeConnect(dottedText(*probe.listenAddress), inputPortNumber(probe.inputPort), left);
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
    const std::int32_t port = inputPortNumber(record.inputPort);
    ListenFailure& failure = table.at(position).listenFailure;
    if (probe.answered) {
        // Taken. A row that already shows StatusMapped keeps it: the probe
        // may well have reached this mapping's own listener.
        if (list.getRowStatus(row) != StatusMapped) {
            failure = ListenFailure { ListenProblem::portTaken, 0, *probe.listenAddress, port };
            list.setRowStatus(row, StatusPortConflict);
        }
        return;
    }
    if (probe.listenAddress)
        listenOn(*record.server, *probe.listenAddress, port);
    else
        record.server->setPort(0); // no address to listen on
    failure = record.server->listening() ? ListenFailure {} : listenFailureOf(probe, *record.server, port);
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
    if (record.server->port() != inputPortNumber(record.inputPort))
        list.setRowStatus(position - 1, StatusNotStarted);
}
