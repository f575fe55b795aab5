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
        return ConnectProblem::unreachable;
    case EMFILE:
    case ENFILE:
        return ConnectProblem::tooManyOpen;
    default:
        return ConnectProblem::other;
    }
}
