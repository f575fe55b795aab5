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
// process. The signal is held back around the call and, when the call raised
// it, taken out of the pending set before it could be delivered. One that
// was pending already is somebody else's and is left alone.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&m_sigpipe);
        sigaddset(&m_sigpipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_sigpipe, &m_previous);
    }
    ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    void failedWith(int error)
    {
        if (error != EPIPE || m_alreadyPending) {
            return;
        }
        const timespec none {};
        while (sigtimedwait(&m_sigpipe, nullptr, &none) < 0 && errno == EINTR) { }
    }

private:
    sigset_t m_sigpipe;
    sigset_t m_previous;
    bool m_alreadyPending = false;
};

} // namespace

ssize_t spliceFromSocket(int socket, int pipeWriteEnd, std::size_t count)
{
    return ::splice(socket, nullptr, pipeWriteEnd, nullptr, count, kFlags);
}

ssize_t spliceToSocket(int pipeReadEnd, int socket, std::size_t count)
{
    ssize_t moved = 0;
    int error = 0;
    {
        SigpipeHeld held;
        moved = ::splice(pipeReadEnd, nullptr, socket, nullptr, count, kFlags);
        if (moved < 0) {
            error = errno;
            held.failedWith(error);
        }
    }
    if (moved < 0) {
        errno = error;
    }
    return moved;
}
