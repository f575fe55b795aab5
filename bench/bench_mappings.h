#pragma once

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "net/server_component.h"
#include "store/mapping_table.h"
#include "testing/loopback_address.h"

#include <cstdio>
#include <string>

// Fills the window's table and list with `count` mappings to 127.0.0.1 at
// `targetPort`, as a load would, and has the first listen on a free port:
// the mapping the benchmark relays through. Returns its server, or nullptr
// (said on standard error) when no port could be had.
inline ServerComponent* appendBenchMappings(
    AppContext& context, MainWindow& window, int count, std::uint16_t targetPort, const char* bench)
{
    for (int n = 1; n <= count; ++n) {
        MappingRecord record;
        record.inputAddress = "127.0.0.1";
        record.outputAddress = "127.0.0.1";
        record.outputPort = std::to_string(targetPort);
        record.remark = "m" + std::to_string(n);
        record.server = &copyComponent(window.templateServer());
        record.server->setTag(context.mappingTable->newServerTag(n));
        context.mappingTable->append(record);
        window.mappingList().insertRow(record.remark);
    }
    ServerComponent& server = *context.mappingTable->at(1).server;
    for (int attempt = 0; attempt < 20 && !server.listening(); ++attempt)
        server.setPort(unusedLoopbackPort());
    if (!server.listening()) {
        std::fprintf(stderr, "%s: no port to listen on\n", bench);
        return nullptr;
    }
    return &server;
}
