#include "relay/listener_control.h"

#include "net/monotonic_clock.h"
#include "net/name_resolver.h"
#include "net/probe_connect.h"
#include "net/server_component.h"
#include "support/number_text.h"

#include <vector>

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

// Listens on `addresses`:`port` unless already listening there. setPort
// with the current value does nothing, so a server whose earlier listen on
// this port failed is first set back to 0.
void listenOn(ServerComponent& server, const std::vector<IpAddress>& addresses, std::int32_t port)
{
    if (server.port() == port && server.listenAddresses() == addresses && server.listening())
        return;
    server.setPort(0);
    server.setListenAddresses(addresses);
    server.setPort(port);
}

// Where the server is to listen for `inputAddress`: a numeric address and
// "localhost" as they stand for themselves, a name on its first address.
std::vector<IpAddress> listenAddressesOf(const GbkText& inputAddress, std::int64_t deadline)
{
    if (const auto known = addressesWithoutLookup(inputAddress))
        return *known;
    const IpAddresses resolved = NameResolver::processWide().resolve(inputAddress, deadline);
    if (resolved.empty())
        return {};
    return { resolved.front() };
}

// Whatever answers at a connect to one of these takes the listen's place:
// "::" also holds every IPv4 address, which a connect to "::" (this
// machine's ::1) does not reach.
std::vector<IpAddress> probedAddressesOf(const std::vector<IpAddress>& listenAddresses)
{
    std::vector<IpAddress> probed;
    for (const IpAddress& address : listenAddresses) {
        probed.push_back(address);
        if (address == kEveryAddress)
            probed.push_back(kEveryIpv4Address);
    }
    return probed;
}

// Why `server` does not listen after the probe found the port free.
ListenFailure listenFailureOf(const ListenerProbe& probe, const ServerComponent& server, std::int32_t port)
{
    if (probe.listenAddresses.empty())
        return ListenFailure { ListenProblem::nameUnresolved, 0, kEveryIpv4Address, port };
    const IpAddress& address = probe.listenAddresses.front();
    if (port < 1 || port > 65535)
        return ListenFailure { ListenProblem::portOutOfRange, 0, address, port };
    return ListenFailure { listenProblemOf(server.listenError()), server.listenError(), address, port };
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
    // Nothing answers at a name that does not resolve, nor can we listen
    // there; the lookup's time counts against the probe's timeout.
    probe.listenAddresses = listenAddressesOf(probe.inputAddress, deadline);
    const std::int32_t port = inputPortNumber(probe.inputPort);
    for (const IpAddress& address : probedAddressesOf(probe.listenAddresses)) {
        if (monotonicNanos() >= deadline)
            break;
        if (probeConnect(address, port, deadline)) {
            probe.answered = true;
            break;
        }
    }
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
            failure = ListenFailure { ListenProblem::portTaken, 0, probe.listenAddresses.front(), port };
            list.setRowStatus(row, StatusPortConflict);
        }
        return;
    }
    if (!probe.listenAddresses.empty())
        listenOn(*record.server, probe.listenAddresses, port);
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
