#pragma once

#include "net/socket_address.h"

#include <cstdint>

// Why a mapping does not listen, sorted for the user: the window puts it
// into words.
enum class ListenProblem : std::uint8_t {
    none,
    portTaken, // something listens there already (the probe reached it, or EADDRINUSE)
    portOutOfRange, // not a port of 1…65535 ("70000", "abc")
    portNeedsPrivilege, // below the unprivileged bound, without the right to it
    addressNotLocal, // no address of this machine
    nameUnresolved, // a host name without an address, or no address at all
    other, // some other error: see the errno
};

struct ListenFailure {
    ListenProblem problem = ListenProblem::none;
    int error = 0; // the errno behind it, 0 when there was none
    IpAddress address = kEveryIpv4Address; // where the listen was meant to be
    std::int32_t port = 0; // the input port as a number
};

// How a bind or listen that failed with `error` (an errno) is sorted.
ListenProblem listenProblemOf(int error);

// The lowest port a process without the right to bind privileged ports may
// listen on (net.ipv4.ip_unprivileged_port_start; 1024 when unreadable).
int unprivilegedPortStart();
