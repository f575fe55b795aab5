#pragma once

#include "net/socket_address.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The addresses a host stands for, in the order they are to be tried.
using IpAddresses = std::vector<IpAddress>;

// Looks up one host name and answers its addresses of both families (none
// when it does not resolve), blocking for as long as its name servers make
// it: the resolver runs it on a thread of its own and never waits for it
// past a caller's deadline.
using NameLookup = std::function<IpAddresses(const std::string& host)>;

// The system's answer (hosts file, name servers): every address of both
// families, in the system's order of preference.
IpAddresses systemLookup(const std::string& host);

// What needs no lookup at all: a numeric address (IPv4, or IPv6 with or
// without brackets and zone) stands for itself; "localhost" is ::1 and
// 127.0.0.1 whatever a name server would say; a text that can be no name
// (it holds ":", "%" or "[", as a mistyped IPv6 address or an unknown zone
// does) stands for nothing. None of them ever waits behind a name. Answers
// nothing for a name that must be looked up.
std::optional<IpAddresses> addressesWithoutLookup(const std::string& host);

// The order in which a connect tries them: the system's preference kept,
// the families interleaved from the preferred one on (RFC 8305), each
// address once.
IpAddresses interleaveFamilies(const IpAddresses& addresses);

// The one place host names are turned into addresses, for the socket loops'
// connects and for the probe. Names are looked up on a few threads of the
// resolver's own, so a name server that never answers can hold up only the
// callers waiting for names, each no longer than its own deadline. A lookup
// that is cancelled, or whose deadline passes while it waits its turn,
// leaves the queue; one already running is left to finish on its thread and
// its answer is dropped. Safe to call from any thread.
class NameResolver {
public:
    struct Options {
        NameLookup lookUp = systemLookup;
        // Names looked up at once. A name server that never answers holds
        // this many threads until the system's lookup gives up.
        int threads = 4;
    };

    NameResolver();
    explicit NameResolver(Options options);
    // Queued lookups are dropped without an answer; running ones finish on
    // their threads, which keep what they need alive.
    ~NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // The process's resolver, on the system's lookup. Never destroyed: a
    // lookup may still be running at exit.
    static NameResolver& processWide();

    // Blocks until `host` has its addresses or `deadline` (monotonicNanos)
    // has passed; answers none for a name that does not resolve in time.
    IpAddresses resolve(const std::string& host, std::int64_t deadline);

    // Asks for the addresses of `host`, a name (see addressesWithoutLookup for
    // what is not). `done` runs once, on one of the resolver's threads with
    // the resolver's lock held (so it must be short and must not call the
    // resolver), unless the lookup is cancelled first; after cancel(id) has
    // returned it never runs. Answers the lookup's id (never 0), which `done`
    // is given too: it may run before start has returned.
    using Done = std::function<void(std::uint64_t id, const IpAddresses& addresses)>;
    std::uint64_t start(const std::string& host, std::int64_t deadline, Done done);
    void cancel(std::uint64_t id);

    // Lookups waiting for a thread, and running ones whose caller still waits.
    std::size_t queued() const;
    std::size_t running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
