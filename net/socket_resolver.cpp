/*
 * Turns a host into an IPv4 address, waiting no longer than the deadline for an answer. A dotted
 * address is answered at once; a name goes to glibc's asynchronous lookup while the caller sleeps.
 * A lookup still running at the deadline is cancelled or, failing that, parked in a process-wide
 * list under a mutex, and later name lookups free the parked ones that have finished.
 */
#include "net/socket_resolver.h"

#include "net/monotonic_clock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One asynchronous lookup; glibc writes into it until the lookup completes,
// so it must stay alive that long even when we have stopped waiting.
struct Lookup {
    // The request points at this string and at the hints, so a Lookup stays at one address; only
    // the unique_ptr to it is moved.
    std::string host;
    addrinfo hints {};
    gaicb request {};
};

// Lookups we gave up on but glibc could not cancel. Freed once they finish.
// Never destroyed: at exit a helper thread may still be writing into one.
struct Abandoned {
    std::mutex mutex;
    std::vector<std::unique_ptr<Lookup>> lookups;
};

Abandoned& abandoned()
{
    static auto* list = new Abandoned;
    return *list;
}

void releaseResult(Lookup& lookup)
{
    if (lookup.request.ar_result != nullptr) {
        freeaddrinfo(lookup.request.ar_result);
        lookup.request.ar_result = nullptr;
    }
}

void reapAbandoned()
{
    Abandoned& list = abandoned();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.lookups, [](const std::unique_ptr<Lookup>& lookup) {
        if (gai_error(&lookup->request) == EAI_INPROGRESS) {
            return false;
        }
        releaseResult(*lookup);
        return true;
    });
}

void abandon(std::unique_ptr<Lookup> lookup)
{
    Abandoned& list = abandoned();
    std::lock_guard lock(list.mutex);
    list.lookups.push_back(std::move(lookup));
}

} // namespace

std::optional<in_addr> resolveIpv4(const std::string& host, std::int64_t deadline)
{
    in_addr address {};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    if (host.empty()) {
        return std::nullopt;
    }
    reapAbandoned();

    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[1] = { &lookup->request };
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        return std::nullopt;
    }

    // gai_suspend can return early, on a signal for instance, so its answer is ignored: each pass
    // asks for the status again and works out the time left afresh.
    while (gai_error(&lookup->request) == EAI_INPROGRESS) {
        const std::int64_t remaining = deadline - monotonicNanos();
        if (remaining <= 0) {
            break;
        }
        timespec wait {};
        // With 2,500,000,000 ns left this gives 2 seconds and 500,000,000 ns.
        wait.tv_sec = static_cast<time_t>(remaining / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(remaining % 1'000'000'000);
        gai_suspend(requests, 1, &wait);
    }

    // EAI_ALLDONE means the lookup finished just before the cancel, so its result is still used.
    // The second check catches one that finished while the cancel was being refused; only a lookup
    // still running is abandoned.
    if (gai_error(&lookup->request) == EAI_INPROGRESS && gai_cancel(&lookup->request) != EAI_ALLDONE) {
        if (gai_error(&lookup->request) == EAI_INPROGRESS) {
            abandon(std::move(lookup));
            return std::nullopt;
        }
    }

    std::optional<in_addr> found;
    // A cancelled or failed lookup has a nonzero status and leaves the answer empty.
    if (gai_error(&lookup->request) == 0) {
        for (const addrinfo* entry = lookup->request.ar_result; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
                found = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
                break;
            }
        }
    }
    releaseResult(*lookup);
    return found;
}
