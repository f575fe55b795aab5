/*
 * Sorts a listen's errno into a reason for the user and reads the kernel's privileged-port bound
 * afresh on each call.
 */
#include "net/listen_failure.h"

#include <cerrno>
#include <fstream>

ListenProblem listenProblemOf(int error)
{
    switch (error) {
    case EADDRINUSE:
        return ListenProblem::portTaken;
    case EACCES:
    case EPERM:
        return ListenProblem::portNeedsPrivilege;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: // an IPv6 address on a machine without IPv6
        return ListenProblem::addressNotLocal;
    default:
        return ListenProblem::other;
    }
}

int unprivilegedPortStart()
{
    int start = 0;
    // Tests the stream, not the number: a bound of 0 is returned as 0, not 1024.
    if (std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start)
        return start;
    return 1024;
}
