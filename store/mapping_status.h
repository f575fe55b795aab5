#pragma once

#include <cstdint>

// A mapping's status is held by its list row as the row's state picture.
enum MappingStatus : std::int32_t {
    StatusNone = -1, // a row just inserted, before anything set its status
    StatusMapped = 0,
    StatusNotStarted = 1,
    StatusPortConflict = 2,
};
