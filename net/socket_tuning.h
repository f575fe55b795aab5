#pragma once

#include <chrono>
#include <cstddef>

// The named limits of the socket layer, all in one place. The relay reads the
// send-queue marks to decide when to pause the connection that feeds a queue.

// One read hands at most this much to dataArrived. A stream moves in pieces of
// this size, so it sets the system calls per byte: a quarter of a megabyte
// relays a loopback stream markedly faster than 64 KiB, and it is one buffer
// shared by every connection of the loop.
inline constexpr std::size_t kReadChunkSize = std::size_t { 256 } * 1024;

// Once a send leaves this many bytes queued the feeding connection should stop
// being read; sendQueueDrained fires once the queue is back under the
// low-water mark (or was dropped).
inline constexpr std::size_t kSendQueueHighWater = std::size_t { 256 } * 1024;
inline constexpr std::size_t kSendQueueLowWater = std::size_t { 64 } * 1024;

// A closed connection keeps delivering its queued bytes, and then waits for
// the peer's end of stream, until this long has passed without a byte going
// out; a peer that reads nothing by then is cut off with a reset.
inline constexpr std::chrono::milliseconds kCloseLingerTime { 5000 };

// Long enough for any reachable target; short enough that a target that never
// answers (or a name server that never does) holds a connect only briefly. The
// name lookup counts against the same time.
inline constexpr std::chrono::milliseconds kConnectTimeout { 3000 };

// A target of several addresses: the next one is tried this long after the
// previous attempt started, if no attempt has answered by then (RFC 8305's
// connection attempt delay), or at once when the previous one failed.
inline constexpr std::chrono::milliseconds kNextAttemptDelay { 250 };

// A connection whose peer has ended its sending side, or whose own write side
// was shut down, is given up after this long without a byte read or written:
// a half-open pair must not hold its descriptors for ever.
inline constexpr std::chrono::milliseconds kHalfCloseIdleTimeout { 60000 };

// After accept ran out of descriptors the listener rests this long, so the
// loop neither spins on a ready listener nor drops the waiting connections.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay { 100 };

// Bytes of a relayed pair go socket to pipe to socket (splice) without
// entering the process. A pipe holds as much as the send queue's high-water
// mark, so a destination's pipe and queue together stay within the same
// bound as the queue alone.
inline constexpr std::size_t kSplicePipeSize = kSendQueueHighWater;
// Pipes taken at once by one loop (two descriptors each). A pipe is held only
// while bytes sit in it, so this bounds the destinations that are behind, not
// the connections; past it, bytes take the copy path.
inline constexpr std::size_t kSplicePipeLimit = 1024;
// A pipe that cannot be made (no descriptor left, the per-user pipe
// allowance used up) is tried again after this long, the wait doubling with
// every failure up to the longest and starting over once one is made: a
// shortage costs a failed call now and then, and the splice path comes back
// soon after it ends.
inline constexpr std::chrono::milliseconds kPipeRetryFirst { 4 };
inline constexpr std::chrono::milliseconds kPipeRetryLongest { 1000 };
// A paired connection whose read brought less than this copies its next read
// instead: for small messages recv and send are fewer system calls than two
// splices, and a short recv, unlike a short splice, says the input is used up.
inline constexpr std::size_t kSpliceWorthwhile = std::size_t { 16 } * 1024;
