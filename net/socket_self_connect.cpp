#include "net/socket_self_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>

bool connectedToItself(int fd, const PeerKey& target)
{
    // The peer is the target we connected to, so the local address alone
    // tells: one call per connect, of either family.
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    const PeerKey own = peerKeyOf(local);
    return !own.empty() && own == target;
}
