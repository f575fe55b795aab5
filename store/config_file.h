#pragma once

#include "store/mapping_settings.h"
#include "store/profile_file.h"
#include "support/gbk_text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where the mappings live between runs: "PortMap.ini" beside the program.
GbkText configFilePathFor(const std::string& programDirectory);

// A corrupt count could otherwise make a server for every number up to two
// thousand million; no mapping numbered above this is read, and no command
// makes a table longer than a load reads back.
inline constexpr std::int32_t kMaxMappingCount = 10000;

// "映射总数" in "映射数量" as a number (default "0", truncated); may be
// negative or past kMaxMappingCount.
std::int32_t storedMappingCount(const ProfileFile& file);

// The count (at most kMaxMappingCount) and the seven keys of every number
// 1 … count, each with the default "读取失败".
std::vector<MappingSettings> readMappingSettings(const ProfileFile& file);

// "映射总数" in "映射数量", in decimal.
void writeMappingCount(ProfileFile& file, std::int32_t count);
// The seven keys of mapping number `number`, in the file's key order.
void writeMappingKeys(ProfileFile& file, std::int32_t number, const MappingSettings& values);
// The count and the keys of every mapping, numbered 1 … size in table
// order; keys of higher numbers are left as they are.
void rewriteAllMappings(ProfileFile& file, const std::vector<MappingSettings>& mappings);

// Whether the commands may save the file this run. The start-up load keeps
// a file as it is when saving it would destroy what the table does not hold:
// a file that is there but could not be read, or one with more mappings
// than a load reads.
struct ConfigFileState {
    GbkText keptBecause; // completes "配置文件PortMap.ini…"; empty: may save

    bool kept() const { return !keptBecause.empty(); }
};

// How one command's save went. Nothing was written unless ok().
struct ConfigUpdate {
    int readError = 0; // the file is there but could not be read
    int writeError = 0; // the new version could not replace it

    bool ok() const { return readError == 0 && writeError == 0; }
};

// One command's save, on whatever thread may block: loads the file as it is
// on disk now, so that what another program wrote since the last save is
// kept, applies `change` to it and replaces the file atomically. A file that
// is there but cannot be read is never written.
ConfigUpdate updateConfigFile(const std::string& path, const std::function<void(ProfileFile&)>& change);
