#pragma once

#include "relay/address_counts.h"
#include "relay/mapping_share.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class ServerComponent;

// What one socket loop's relay knows of the mappings: the mapping of each of
// the loop's servers, the same-IP counts of every loop, and the way to have
// the window write a changed counter. Touched on the loop's thread only;
// what it points to is shared.
class LoopMappings {
public:
    // `columnsMarked` runs, on this loop's thread, when a mapping marked its
    // first column since the window last wrote them.
    LoopMappings(AddressCounts& addresses, std::function<void()> columnsMarked);

    // The mapping of one of this loop's servers, or nullptr; a link keeps
    // it for as long as it serves the mapping.
    std::shared_ptr<MappingShare> shareOf(const ServerComponent& server) const;
    // The mapping's target as it stands now, from this loop's own copy:
    // new connections of every loop at once must not all take the
    // mapping's lock.
    const RelayTarget& targetOf(const ServerComponent& server);
    // The address of the mapping's target that answered last, from this
    // loop's own copy; none before the first answer.
    const std::optional<IpAddress>& preferredOf(const ServerComponent& server);
    // A connect for a client of the server's mapping reached `address`.
    void answered(const ServerComponent& server, const IpAddress& address);
    void add(const ServerComponent& server, std::shared_ptr<MappingShare> mapping);
    void remove(const ServerComponent& server);

    // A connect for a client of `mapping` failed: the mapping keeps why,
    // with its target and the time.
    void connectFailed(MappingShare& mapping, const ConnectFailure& failure);

    AddressCounts& addresses() { return m_addresses; }
    // The list shows this column of the mapping at once: the window is
    // asked to write it (several changes together).
    void changed(MappingShare& mapping, std::int32_t column);

private:
    AddressCounts& m_addresses;
    std::function<void()> m_columnsMarked;
    struct Known {
        std::shared_ptr<MappingShare> mapping;
        std::shared_ptr<const RelayTarget> target;
        std::uint64_t targetVersion = 0;
        std::optional<IpAddress> answered;
        std::uint64_t answeredVersion = 0;
    };
    std::unordered_map<const ServerComponent*, Known> m_byServer;
};
