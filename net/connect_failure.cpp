#include "net/connect_failure.h"

#include <cerrno>

ConnectProblem connectProblemOf(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return ConnectProblem::refused;
    case ETIMEDOUT:
        return ConnectProblem::timedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL: // no address of ours reaches it
    case EAFNOSUPPORT: // an IPv6 target on a machine without IPv6
        return ConnectProblem::unreachable;
    case EMFILE:
    case ENFILE:
        return ConnectProblem::tooManyOpen;
    default:
        return ConnectProblem::other;
    }
}
