// The look-ups one relay event makes, at growing numbers of mappings and of
// links in use, as ratios to the smallest table measured in the same run,
// against the same look-ups by texts (the client text written, hashed and
// compared on every event) and against the plain scans from position 1. The
// growth that remains at large sizes is the memory: random connections of a
// large table miss the processor's caches; the count of steps stays the same.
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
    double textDataEvent; // ns: the same found by texts: written, hashed, compared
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
    std::vector<PeerKey> peers;
    std::vector<const ClientComponent*> outbounds;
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
        peers.push_back(*parseClientText(clients.back()));
        outbounds.push_back(&outbound);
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
        const std::size_t index = static_cast<std::size_t>(n - 1);
        // onClientData: the link by the server and the event's peer, its
        // mapping by the position it holds.
        const ServerComponent* server = mappings.at(n).server;
        const auto link = *links.findByClient(server, peers[index]);
        found += link + (mappings.at(links.at(link).mappingPosition).server == server ? 1 : 0);
        // onTargetData: the link in use of the outbound.
        found += *links.findInUseByOutbound(*outbounds[index]);
    }
    const double dataEvent = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / events / 2;

    // The same events found by texts, as the relay did before: the client
    // text written for every event, the mapping by its server's tag, the
    // link by its client text and by its outbound's tag.
    GbkText written;
    start = Clock::now();
    for (int n : order) {
        const std::size_t index = static_cast<std::size_t>(n - 1);
        const GbkText& tag = tags[index];
        formatClientText(peers[index], written);
        const auto position = mappings.findByServerTag(tag);
        found += *links.findByClient(mappings.at(*position).server, written);
        found += *links.findByOutboundTag(tag);
    }
    const double textDataEvent = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / events / 2;

    start = Clock::now();
    for (int n : order) {
        const std::size_t index = static_cast<std::size_t>(n - 1);
        // onClientLeft, then onClientEntered of a client from the same
        // address: the limit check, the smallest free link, taking it.
        links.release(n);
        found += links.countAddress(addressOfPeer(peers[index]), 2.0) ? 1 : 0;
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
    return { dataEvent, textDataEvent, connectionEvent, scanDataEvent };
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
    std::printf("  %8s %10s %8s %10s %10s %12s %8s %14s %8s\n", "N", "data ns", "ratio", "texts ns", "ours/texts",
        "scan ns", "ours/scan", "connection ns", "ratio");
    for (int size : sizes) {
        const Figures figures = size == sizes.front() ? base : measure(size, kEvents);
        std::printf("  %8d %10.1f %8.2f %10.1f %10.3f %12.1f %8.3f %14.1f %8.2f\n", size, figures.dataEvent,
            figures.dataEvent / base.dataEvent, figures.textDataEvent, figures.dataEvent / figures.textDataEvent,
            figures.scanDataEvent, figures.dataEvent / figures.scanDataEvent, figures.connectionEvent,
            figures.connectionEvent / base.connectionEvent);
    }
    return 0;
}
