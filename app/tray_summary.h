#pragma once

#include "store/mapping_list.h"
#include "store/mapping_status.h"
#include "store/mapping_table.h"

#include <QString>

#include <cstdint>

// What the tray icon tells about the mappings.
struct TraySummary {
    std::int32_t listening = 0; // rows showing 成功映射
    std::int32_t conflicts = 0; // rows showing 端口冲突
    std::int64_t connections = 0; // connections being relayed now
};

TraySummary traySummary(const MappingTable& mappings, const MappingList& list);

// The upset face when any mapping shows a port conflict, else the smiling one.
MappingStatus trayFace(const TraySummary& summary);
// How many mappings listen and how many connections are relayed.
QString trayToolTip(const TraySummary& summary);
