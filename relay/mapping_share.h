#pragma once

#include "net/connect_failure.h"
#include "net/socket_address.h"
#include "support/gbk_text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// What the relay needs of a mapping's settings to relay a new connection.
// Never changed once made: Modify publishes a new one.
struct RelayTarget {
    GbkText outputAddress;
    std::int32_t outputPort = 0;
    double sameIpLimit = 0;
};

// The last outbound connect of a mapping that failed: why, where to, when.
struct LastConnectFailure {
    ConnectFailure failure;
    GbkText outputAddress; // as the mapping names it, a host name perhaps
    std::int32_t outputPort = 0;
    std::chrono::system_clock::time_point at;
};

// One mapping as the socket loops see it: shared by the window's thread,
// which owns the mapping, and every loop that carries its connections.
//
// The counters are exact totals kept with atomic adds, so no loop waits for
// another to count; the window copies them into the mapping's record before
// it shows them. A loop that changes a counter the list shows at once marks
// its column, and the window writes the marked columns together, soon after.
class MappingShare {
public:
    explicit MappingShare(std::shared_ptr<const RelayTarget> target);

    std::shared_ptr<const RelayTarget> target() const;
    void setTarget(std::shared_ptr<const RelayTarget> target);
    // Grows with every setTarget: a loop keeps its own copy of the target
    // and takes the lock only when this moved.
    std::uint64_t targetVersion() const { return m_targetVersion.load(); }

    std::atomic<std::int32_t> currentConnections { 0 };
    std::atomic<std::int32_t> totalConnections { 0 };
    std::atomic<std::int32_t> rejectedConnections { 0 };
    std::atomic<std::int64_t> bytesFromClients { 0 };
    std::atomic<std::int64_t> bytesFromTargets { 0 };
    std::atomic<std::int32_t> failedConnects { 0 };

    // The address of the target that answered last: of a target of several
    // addresses, new connections try it first, so that steady traffic makes
    // one connect per client. A new target (setTarget) forgets it. Any loop;
    // a loop keeps its own copy and takes the lock only when the version
    // moved, which it does only when the answer changes.
    void rememberAnswered(const IpAddress& address);
    std::optional<IpAddress> answered() const;
    std::uint64_t answeredVersion() const { return m_answeredVersion.load(); }

    // Any loop, on a failed connect; the window reads it for a tooltip. A
    // failure is rare next to the traffic, so a lock of its own will do.
    void recordFailure(LastConnectFailure failure);
    // None while no connect of the mapping ever failed.
    std::optional<LastConnectFailure> lastFailure() const;

    // Answers true when no column was marked yet since the window last took
    // them, so that the caller asks the window (once) to write them.
    bool markColumn(std::int32_t column);
    // Every column marked since the last call, as bits (1 << column).
    std::uint32_t takeMarkedColumns() { return m_markedColumns.exchange(0); }

private:
    mutable std::mutex m_targetLock;
    std::shared_ptr<const RelayTarget> m_target; // guarded by m_targetLock
    std::optional<IpAddress> m_answered; // guarded by m_targetLock
    std::atomic<std::uint64_t> m_targetVersion { 0 };
    std::atomic<std::uint64_t> m_answeredVersion { 0 };
    std::atomic<std::uint32_t> m_markedColumns { 0 };
    mutable std::mutex m_failureLock;
    std::optional<LastConnectFailure> m_lastFailure; // guarded by m_failureLock
};
