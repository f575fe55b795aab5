#pragma once

#include "net/socket_address.h"

#include <cstdint>

// Whether the connected socket `fd`, which connected to `target`, reached
// its own socket rather than anything listening there. A connect to a port
// of the range the kernel picks local ports from, on one of this machine's
// addresses with nothing listening, now and then gets the target port as its
// own local port and completes onto itself (TCP's simultaneous open). That is
// no peer at all: whoever made the connect treats it as refused.
bool connectedToItself(int fd, const PeerKey& target);

// Whether a connect to `port` from a local port the kernel picks can end on
// its own socket: only a port of the range it picks from can (read from the
// system at most once a second, so a changed range is seen soon). Any thread.
bool mayConnectToItself(std::uint16_t port);
