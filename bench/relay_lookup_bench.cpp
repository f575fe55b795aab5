// The look-ups one relay event makes, at growing numbers of mappings and of
// links in use, as ratios to the smallest table measured in the same run, and
// against the plain scans from position 1 that they replace. The growth that
// remains at large sizes is the memory: random connections of a large table
// miss the processor's caches; the count of steps stays the same.
//
//   relay_lookup_bench [largest size]
#include "net/socket_components.h"
#include "relay/relay_link_table.h"
#include "store/mapping_table.h"
#include "support/number_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double dataEvent; // ns: a client's bytes or a target's bytes
    double connectionEvent; // ns: a client entering and leaving
    double scanDataEvent; // ns: the same look-ups as scans
};

// `size` mappings and `size` links in use, one client per mapping.
Figures measure(int size, int events)
{
    EventLoop loop;
    ServerComponent templateServer(loop, ServerHandlers {});
    ClientComponent templateClient(loop, ClientHandlers {});
    MappingTable mappings;
    RelayLinkTable links;
    std::vector<GbkText> clients;
    for (int n = 1; n <= size; ++n) {
        MappingRecord record;
        record.server = &copyComponent(templateServer);
        record.server->setTag(mappings.newServerTag(n));
        mappings.append(record);
        ClientComponent& outbound = copyComponent(templateClient);
        outbound.setTag(textFromInt(n));
        clients.push_back("10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "."
            + std::to_string(n % 256) + ":" + std::to_string(1024 + n % 60000));
        links.append(RelayLink { clients.back(), n, &outbound, record.server, {} });
    }

    std::mt19937 random(11);
    std::vector<int> order(static_cast<std::size_t>(events));
    for (int& each : order)
        each = static_cast<int>(random() % static_cast<unsigned>(size)) + 1;
    std::vector<GbkText> tags;
    for (int n = 1; n <= size; ++n)
        tags.push_back(textFromInt(n));

    std::int64_t found = 0;
    auto start = Clock::now();
    for (int n : order) {
        const GbkText& tag = tags[static_cast<std::size_t>(n - 1)];
        // onClientData: the mapping by its server's tag, the link by client.
        const auto position = mappings.findByServerTag(tag);
        found += *links.findByClient(mappings.at(*position).server, clients[static_cast<std::size_t>(n - 1)]);
        // onTargetData: the link by its outbound's tag.
        found += *links.findByOutboundTag(tag);
    }
    const double dataEvent = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / events / 2;

    start = Clock::now();
    for (int n : order) {
        const std::size_t index = static_cast<std::size_t>(n - 1);
        // onClientLeft, then onClientEntered of a client from the same
        // address: the limit check, the smallest free link, taking it.
        links.release(n);
        found += links.countAddress(clientAddress(clients[index]), 2.0) ? 1 : 0;
        const std::int32_t link = *links.findFree();
        links.take(link, *mappings.at(n).server, clients[index]);
    }
    const double connectionEvent = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / events;
    // The scans: the first mapping carrying the tag, the first link holding
    // the client, the first link whose outbound carries the tag.
    const int scanned = std::max(1, std::min(events, 40000000 / size));
    start = Clock::now();
    for (int i = 0; i < scanned; ++i) {
        const int n = order[static_cast<std::size_t>(i)];
        const GbkText& tag = tags[static_cast<std::size_t>(n - 1)];
        for (std::int32_t k = 1; k <= mappings.size(); ++k)
            if (mappings.at(k).server->tag() == tag) {
                found += k;
                break;
            }
        for (std::int32_t k = 1; k <= links.size(); ++k)
            if (links.at(k).client == clients[static_cast<std::size_t>(n - 1)]) {
                found += k;
                break;
            }
        for (std::int32_t k = 1; k <= links.size(); ++k)
            if (links.at(k).outbound->tag() == tag) {
                found += k;
                break;
            }
    }
    const double scanDataEvent = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / scanned / 2;

    if (found == 42)
        std::puts(""); // keeps the look-ups from being optimised away
    return { dataEvent, connectionEvent, scanDataEvent };
}

} // namespace

int main(int argc, char** argv)
{
    const int largest = argc > 1 ? std::atoi(argv[1]) : 20000;
    constexpr int kEvents = 400000;
    std::vector<int> sizes;
    for (int size = 10; size < largest; size *= 10)
        sizes.push_back(size);
    sizes.push_back(largest);

    measure(sizes.front(), kEvents); // warm up
    const Figures base = measure(sizes.front(), kEvents);
    std::printf("relay look-ups per event, mappings = links in use = N, %d events\n", kEvents);
    std::printf("  %8s %10s %8s %12s %8s %14s %8s\n", "N", "data ns", "ratio", "scan ns", "ours/scan", "connection ns",
        "ratio");
    for (int size : sizes) {
        const Figures figures = size == sizes.front() ? base : measure(size, kEvents);
        std::printf("  %8d %10.1f %8.2f %12.1f %8.3f %14.1f %8.2f\n", size, figures.dataEvent,
            figures.dataEvent / base.dataEvent, figures.scanDataEvent, figures.dataEvent / figures.scanDataEvent,
            figures.connectionEvent, figures.connectionEvent / base.connectionEvent);
    }
    return 0;
}
