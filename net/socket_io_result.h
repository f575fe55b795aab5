#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What one read, write or splice on a socket came to. Every loop of the layer
// that makes such calls sorts the answer here, so that an interruption, a
// full or empty socket, the peer's end and a failure mean the same everywhere.
enum class IoResult : std::uint8_t {
    // `count` bytes moved (always more than 0).
    moved,
    // Nothing to read now, or no room to write: the next edge says when.
    wouldBlock,
    // Reads only: the peer's orderly end of stream.
    endOfStream,
    // A reset, a broken pipe or any other error: the socket cannot go on.
    failed,
    // Splices from a socket only: this kernel cannot splice these
    // descriptors, so the bytes must be copied.
    unsupported,
};

struct IoOutcome {
    IoResult result;
    std::size_t count;
};

// Make the call (recv, splice from a socket) and hand its answer straight
// here, before anything else can change errno. A call a signal interrupted
// is made again, so neither answers for one.
template <class Call> IoOutcome readSorted(Call call);
template <class Call> IoOutcome writeSorted(Call call);

// The sorting itself, of one answer: false when a signal interrupted the call.
bool sortRead(ssize_t returned, IoOutcome& outcome);
bool sortWrite(ssize_t returned, IoOutcome& outcome);

template <class Call> IoOutcome readSorted(Call call)
{
    IoOutcome outcome {};
    while (!sortRead(call(), outcome)) { }
    return outcome;
}

template <class Call> IoOutcome writeSorted(Call call)
{
    IoOutcome outcome {};
    while (!sortWrite(call(), outcome)) { }
    return outcome;
}
