#pragma once

#include "net/socket_address.h"

#include <cstdint>
#include <optional>
#include <string>

// The program that holds a TCP port, as far as /proc lets this user see.
struct PortOwner {
    int pid = 0;
    std::string name; // its command name (/proc/PID/comm)
};

// Who listens on `port` where a listen on `address` would collide: on that
// address, on every address of its family or of both, or, for a listen on
// every address, on any one. The kernel names the listening socket to anyone, but another
// user's descriptors are hidden in /proc: then nothing is answered, as when
// nobody listens. Walks /proc: for a tooltip, not for a hot path.
std::optional<PortOwner> portOwner(const IpAddress& address, std::uint16_t port);
