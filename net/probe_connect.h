#pragma once

#include "net/name_resolver.h"
#include "net/socket_address.h"
#include "net/socket_tuning.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstdint>

// Whether something accepts TCP connections at `address` (a numeric address
// of either family, "localhost" or a host name: any of its addresses) and
// `port`: connects, blocking the caller for at most `timeout` (name lookup
// included), and closes the connection again at once. Touches no event loop,
// so any thread may call it while the loop runs. A port outside 1…65535
// answers false at once. Names are looked up by `resolver`, which must
// outlive the call.
bool probeConnect(const GbkText& address, std::int32_t port, std::chrono::milliseconds timeout = kConnectTimeout,
    NameResolver& resolver = NameResolver::processWide());

// The same for one address, given up at `deadline` (monotonicNanos). A
// connect to "0.0.0.0" or "::" reaches this machine's own loopback.
bool probeConnect(const IpAddress& address, std::int32_t port, std::int64_t deadline);
