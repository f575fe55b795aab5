#pragma once

#include "net/listen_failure.h"
#include "store/mapping_settings.h"
#include "store/mapping_status.h"
#include "support/gbk_text.h"

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

class ServerComponent;

// One configured mapping: its seven settings exactly as typed or read, its
// live counters and its own listening server.
struct MappingRecord : MappingSettings {
    std::int32_t currentConnections = 0;
    std::int32_t totalConnections = 0;
    std::int32_t rejectedConnections = 0;
    std::int64_t bytesFromClients = 0;
    std::int64_t bytesFromTargets = 0;
    std::int32_t failedConnects = 0;

    // Belongs to the main window, not to the record: releasing the record
    // neither stops nor frees it.
    ServerComponent* server = nullptr;
    // Why the row shows StatusPortConflict, from the probe or listen that
    // set it; of no meaning on a row with another status.
    ListenFailure listenFailure;

    const MappingSettings& settings() const { return *this; }
    // Modify: the seven texts change, the counters and the server stay.
    void setSettings(const MappingSettings& settings) { static_cast<MappingSettings&>(*this) = settings; }
};

// The mappings in list order: position k (from 1) is list row k-1 and mapping
// number k in the configuration file.
//
// Touched on the window's thread only. Every change made together with its
// list change runs there as one step (EventThread::runAndWait from a
// worker), so no window handler or timer tick ever sees the table and the
// list disagree; the socket loops never read it (they see a mapping through
// its MappingShare).
class MappingTable {
public:
    void clear();
    // Stores a copy of the record as the new last position.
    void append(const MappingRecord& record);
    // 1 <= k <= size: releases record k, later records move up. Otherwise
    // nothing. The record's server is not touched.
    void removeAt(std::int32_t position);
    // 1 <= k <= size only.
    MappingRecord& at(std::int32_t position);
    const MappingRecord& at(std::int32_t position) const;
    std::int32_t size() const;
    // First position whose server carries exactly this tag. Every socket
    // event asks this, so it is a hash look-up, not a scan. A server's tag is
    // read when its record is appended and must not change afterwards (no
    // command changes it).
    std::optional<std::int32_t> findByServerTag(const GbkText& tag) const;

    // Grows with every append, removal and clear, so that whoever caches what
    // the list shows per row can tell that rows moved.
    std::uint64_t shapeVersion() const { return m_shapeVersion; }

    // The tag for a new server of mapping number `number`: its decimal text,
    // unless a server of this run already carried that, then one more than the
    // largest number handed out so far. Tags outlive removals and clear(), so
    // no two servers of a run ever share one.
    GbkText newServerTag(std::int32_t number);

private:
    void indexTagsFrom(std::int32_t position);

    std::vector<MappingRecord> m_records;
    // Server tag -> the first position carrying it.
    std::unordered_map<GbkText, std::int32_t> m_positionByTag;
    std::set<std::int64_t> m_tagsGiven;
    std::uint64_t m_shapeVersion = 0;
};
