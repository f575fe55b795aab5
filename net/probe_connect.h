#pragma once

#include "support/gbk_text.h"

#include <chrono>
#include <cstdint>

struct sockaddr_in;

// Long enough for any reachable target; short enough that a probe of an
// address that never answers holds its caller only briefly.
inline constexpr std::chrono::milliseconds kConnectTimeout { 3000 };

// Whether something accepts TCP connections at `address` (dotted IPv4 or a
// host name, first IPv4 address) and `port`: connects, blocking the caller
// for at most `timeout` (name lookup included), and closes the connection
// again at once. Touches no event loop, so any thread may call it while the
// loop runs. A port outside 1…65535 answers false at once.
bool probeConnect(const GbkText& address, std::int32_t port, std::chrono::milliseconds timeout = kConnectTimeout);

// Opens a non-blocking socket connected to `target`, waiting at most until
// `deadline` (monotonic nanoseconds); answers -1 on refusal, timeout or any
// other failure.
int connectBefore(const sockaddr_in& target, std::int64_t deadline);
