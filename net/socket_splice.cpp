#include "net/socket_splice.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// splice(2) has no MSG_NOSIGNAL: writing to a socket the peer has reset
// raises SIGPIPE at the calling thread, whose default action ends the
// process. The thread that splices (the event thread) therefore keeps the
// signal blocked from its first splice on, and a failed splice takes the
// signal it raised out of the pending set again. Blocking once costs nothing
// per call; blocking around each call would add two system calls to every
// small message relayed.
thread_local bool t_sigpipeBlocked = false;

sigset_t sigpipeOnly()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

void blockSigpipe()
{
    if (!t_sigpipeBlocked) {
        const sigset_t set = sigpipeOnly();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        t_sigpipeBlocked = true;
    }
}

void takePendingSigpipe()
{
    const sigset_t set = sigpipeOnly();
    const timespec none {};
    while (sigtimedwait(&set, nullptr, &none) < 0 && errno == EINTR) { }
}

} // namespace

ssize_t spliceFromSocket(int socket, int pipeWriteEnd, std::size_t count)
{
    return ::splice(socket, nullptr, pipeWriteEnd, nullptr, count, kFlags);
}

ssize_t spliceToSocket(int pipeReadEnd, int socket, std::size_t count)
{
    blockSigpipe();
    const ssize_t moved = ::splice(pipeReadEnd, nullptr, socket, nullptr, count, kFlags);
    if (moved < 0 && errno == EPIPE) {
        takePendingSigpipe();
        errno = EPIPE;
    }
    return moved;
}
