#include "net/socket_self_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>

bool connectedToItself(int fd, PeerKey target)
{
    // The peer is the target we connected to, so the local address alone
    // tells: one call per connect.
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
        return false;
    }
    return peerKeyOf(local) == target;
}
