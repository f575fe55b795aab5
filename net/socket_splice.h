#pragma once

#include <sys/types.h>

#include <cstddef>

// The two halves of moving bytes between sockets inside the kernel. Both are
// non-blocking and answer like read(2): a count, 0 at the socket's end of
// stream (in only), or -1 with errno set.

// From a socket into a pipe, at most `count` bytes.
ssize_t spliceFromSocket(int socket, int pipeWriteEnd, std::size_t count);
// From a pipe into a socket, at most `count` bytes. A socket that can no
// longer send answers EPIPE without raising SIGPIPE, as a send with
// MSG_NOSIGNAL does.
ssize_t spliceToSocket(int pipeReadEnd, int socket, std::size_t count);
