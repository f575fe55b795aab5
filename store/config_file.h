#pragma once

#include "store/mapping_table.h"
#include "store/profile_file.h"
#include "support/gbk_text.h"

#include <cstdint>
#include <string>
#include <vector>

// Where the mappings live between runs: "PortMap.ini" beside the program.
GbkText configFilePathFor(const std::string& programDirectory);

// A corrupt count could otherwise make a server for every number up to two
// thousand million; no mapping numbered above this is read.
inline constexpr std::int32_t kMaxMappingCount = 10000;

// The seven settings of one mapping, as typed or as stored.
struct MappingSettings {
    GbkText inputAddress;
    GbkText inputPort;
    GbkText outputAddress;
    GbkText outputPort;
    GbkText remark;
    GbkText autoStart;
    GbkText sameIpLimit;
};

MappingSettings settingsOf(const MappingRecord& record);
// Replaces the seven texts of the record; its counters and server stay.
void applySettings(MappingRecord& record, const MappingSettings& settings);

// The count "映射总数" (default "0", read as a number and truncated, at most
// kMaxMappingCount) and the seven keys of every number 1 … count, each with
// the default "读取失败".
std::vector<MappingSettings> readMappingSettings(const ProfileFile& file);

// "映射总数" in "映射数量", in decimal.
void writeMappingCount(ProfileFile& file, std::int32_t count);
// The seven keys of mapping number `number`, in the file's key order.
void writeMappingKeys(ProfileFile& file, std::int32_t number, const MappingSettings& values);
// The count and the keys of every mapping of the table, numbered 1 … size;
// keys of higher numbers are left as they are.
void rewriteAllMappings(ProfileFile& file, const MappingTable& table);
