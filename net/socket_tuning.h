#pragma once

#include <chrono>
#include <cstddef>

// The named limits of the socket layer. The relay reads the send-queue marks
// to decide when to pause the connection that feeds a queue.

// One read hands at most this much to dataArrived. A stream moves in pieces of
// this size, so it sets the system calls per byte: a quarter of a megabyte
// relays a loopback stream markedly faster than 64 KiB, and it is one buffer
// shared by every connection of the loop.
inline constexpr std::size_t kReadChunkSize = std::size_t { 256 } * 1024;

// Past this many queued bytes the feeding connection should stop being read;
// sendQueueDrained fires once the queue is back under the low-water mark.
inline constexpr std::size_t kSendQueueHighWater = std::size_t { 256 } * 1024;
inline constexpr std::size_t kSendQueueLowWater = std::size_t { 64 } * 1024;

// A closed connection keeps delivering its queued bytes for at most this long;
// a peer that reads nothing by then is cut off.
inline constexpr std::chrono::milliseconds kCloseLingerTime { 5000 };

// After accept ran out of descriptors the listener rests this long, so the
// loop neither spins on a ready listener nor drops the waiting connections.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay { 100 };
