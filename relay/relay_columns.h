#pragma once

#include <cstdint>

// The list columns that show a mapping's counters. The relay writes the
// connection counts as connections are accepted, refused or fail; the
// once-a-second refresh writes the byte totals and the current count.
inline constexpr std::int32_t kColumnCurrentConnections = 6;
inline constexpr std::int32_t kColumnTotalConnections = 7;
inline constexpr std::int32_t kColumnRejectedConnections = 8;
inline constexpr std::int32_t kColumnBytesFromClients = 9;
inline constexpr std::int32_t kColumnBytesFromTargets = 10;
inline constexpr std::int32_t kColumnFailedConnects = 11;
