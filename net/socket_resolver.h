#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct in_addr;

// The first IPv4 address of a dotted address or a host name, or nothing when
// the name does not resolve before `deadline` (monotonicNanos()). A slow name server costs the caller no more than
// its connect timeout.
std::optional<in_addr> resolveIpv4(const std::string& host, std::int64_t deadline);
