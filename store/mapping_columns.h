#pragma once

#include <cstdint>

// The twelve columns of the mapping list, counted from 0. Columns 0 to 5
// show a mapping's settings, 6 to 11 its live counters.
enum MappingColumn : std::int32_t {
    kColumnRemark = 0, // headed "编号"
    kColumnInputAddress,
    kColumnInputPort,
    kColumnOutputAddress,
    kColumnOutputPort,
    kColumnSameIpLimit,
    kColumnCurrentConnections,
    kColumnTotalConnections,
    kColumnRejectedConnections,
    kColumnBytesFromClients,
    kColumnBytesFromTargets,
    kColumnFailedConnects,
    kMappingColumnCount,
};
