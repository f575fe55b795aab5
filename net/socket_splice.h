#pragma once

#include <sys/types.h>

#include <cstddef>

// The two halves of moving bytes between sockets inside the kernel. Both are
// non-blocking and answer like read(2): a count, 0 at the socket's end of
// stream (in only), or -1 with errno set.

// From a socket into a pipe, at most `count` bytes.
ssize_t spliceFromSocket(int socket, int pipeWriteEnd, std::size_t count);
// From a pipe into a socket, at most `count` bytes. A socket that can no
// longer send answers EPIPE without ending the process, as a send with
// MSG_NOSIGNAL does: the calling thread keeps SIGPIPE blocked from its first
// call on (threads it starts afterwards inherit that, and see EPIPE too).
ssize_t spliceToSocket(int pipeReadEnd, int socket, std::size_t count);
