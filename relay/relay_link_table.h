#pragma once

#include "net/relayed_pair.h"
#include "net/socket_address.h"
#include "support/gbk_text.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class ClientComponent;
class MappingShare;
class RelayLink;

// Whoever keeps the links hears when one ended.
class RelayLinkOwner {
public:
    // The link's target answered.
    virtual void linkConnected(RelayLink&) { }
    virtual void linkEnded(RelayLink& link, RelayedPairObserver::End why) = 0;

protected:
    ~RelayLinkOwner() = default;
};

// One relayed connection: its pair (the accepted client and the outbound
// copy of "客户2" that is the link's for ever, tagged with the link's
// position), the client text written once as the link is taken, and the
// mapping whose counters its bytes go to. The pair's connections carry the
// link's pair, so no event looks the link up.
class RelayLink final : public RelayedPairObserver {
public:
    RelayLink(std::int32_t position, ClientComponent& outbound, RelayLinkOwner& owner);

    std::int32_t position() const { return m_position; }
    // The client text as the server names the connection; "无" when free.
    const GbkText& client() const { return m_client; }
    PeerKey peer() const { return m_peer; }
    bool isFree() const { return !m_pair.inUse(); }
    RelayedPair& pair() { return m_pair; }
    const RelayedPair& pair() const { return m_pair; }
    ClientComponent& outbound() const { return m_pair.outbound(); }
    // The mapping served while in use.
    MappingShare* mapping() const { return m_mapping.get(); }
    // While in use: the connection served, by a number no other connection
    // of the run carries (a position is reused, this is not); since when;
    // the bytes each side sent through it.
    std::uint64_t serial() const { return m_serial; }
    std::chrono::system_clock::time_point since() const { return m_since; }
    std::int64_t bytesFromClient() const { return m_bytesFromClient; }
    std::int64_t bytesFromTarget() const { return m_bytesFromTarget; }

    // The link serves `client` (`peer`) for `mapping` from now on; the
    // caller starts the pair.
    void serve(const GbkText& client, PeerKey peer, std::shared_ptr<MappingShare> mapping);
    // The link is free again.
    void forget();

private:
    void pairConnected(RelayedPair& pair) override;
    void pairBytes(RelayedPair& pair, Side from, std::size_t count) override;
    void pairEnded(RelayedPair& pair, End why) override;

    RelayLinkOwner& m_owner;
    std::shared_ptr<MappingShare> m_mapping;
    GbkText m_client;
    RelayedPair m_pair;
    PeerKey m_peer;
    std::int32_t m_position;
    std::uint64_t m_serial = 0;
    std::chrono::system_clock::time_point m_since {};
    // Added on the loop's thread with every batch the pair hands on, and
    // read there only: plain numbers, no cost beyond the add.
    std::int64_t m_bytesFromClient = 0;
    std::int64_t m_bytesFromTarget = 0;
};

// Every link ever made, positions from 1. Links are reused, never removed,
// and never move: a pair's connections point at them.
class RelayLinkTable {
public:
    // The client text of a free link.
    static const GbkText& freeClientText();

    std::int32_t size() const;
    const RelayLink& at(std::int32_t position) const;
    RelayLink& at(std::int32_t position);

    // The free link at the smallest position, or nullptr.
    RelayLink* takeFree();
    // A new link at the next position, taken, with its outbound (which the
    // caller tagged with that position).
    RelayLink& append(ClientComponent& outbound, RelayLinkOwner& owner);
    // The link became free (its pair ended): it is the next to be reused
    // unless a smaller one is free.
    void release(RelayLink& link);

private:
    std::vector<std::unique_ptr<RelayLink>> m_links;
    std::set<std::int32_t> m_free;
};
