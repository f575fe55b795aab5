#pragma once

#include "net/socket_address.h"

#include <cstdint>

// Why an outbound connect failed, as far as the socket layer can tell. The
// window puts it into words; the layer only sorts what the kernel said.
enum class ConnectProblem : std::uint8_t {
    none,
    refused, // nothing listens at the address and port
    timedOut, // no answer within the connect timeout
    unresolved, // the name has no address (or the text is no address at all)
    unreachable, // no route to the network or the host
    selfConnect, // the kernel joined the socket to itself: nobody answered
    tooManyOpen, // this process (or the system) has no descriptor to spare
    badPort, // a port outside 1…65535
    other, // some other error: see `error`
};

struct ConnectFailure {
    ConnectProblem problem = ConnectProblem::none;
    // The errno behind it, 0 when there was none (a timeout, a self-connect).
    int error = 0;
    // The address and port the connect went to (of several, the last one
    // tried); empty when it never got that far (a name that did not resolve
    // in time, a bad port).
    PeerKey tried;
};

// How a connect that failed with `error` (an errno) is sorted.
ConnectProblem connectProblemOf(int error);
