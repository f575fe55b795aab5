/*
 * Carries mapping settings between records and the keys of a profile file. Reading and writing
 * walk two parallel arrays, the key names and pointers to the matching fields, so one index picks
 * both. Keys end in the mapping's number, counted from 1, while the vectors count from 0. A save
 * loads the file afresh, lets a callback change it and writes it back.
 */
#include "store/config_file.h"

#include "support/number_text.h"

#include <algorithm>
#include <array>

namespace {

struct LayoutNames {
    GbkText countSection = gbk("映射数量");
    GbkText countKey = gbk("映射总数");
    GbkText listSection = gbk("映射列表");
    GbkText readFailed = gbk("读取失败");
    // The seven keys of a mapping in the order they are written.
    std::array<GbkText, 7> keys { gbk("输入地址"), gbk("输入端口"), gbk("输出地址"), gbk("输出端口"), gbk("映射备注"),
        gbk("同IP限制"), gbk("自动启动") };
};

const LayoutNames& names()
{
    static const LayoutNames kNames;
    return kNames;
}

// The settings in the order of LayoutNames::keys, for reading or writing.
template <typename Settings> auto fieldsOf(Settings& s)
{
    // This order is not the struct's, where autoStart comes before sameIpLimit. Every field is a
    // GbkText, so a swap here would compile and store values under the wrong keys. From const
    // settings the pointers are to const.
    return std::array { &s.inputAddress, &s.inputPort, &s.outputAddress, &s.outputPort, &s.remark, &s.sameIpLimit,
        &s.autoStart };
}

} // namespace

GbkText configFilePathFor(const std::string& programDirectory)
{
    std::string directory = programDirectory;
    while (!directory.empty() && directory.back() == '/')
        directory.pop_back();
    return directory + "/PortMap.ini";
}

std::int32_t storedMappingCount(const ProfileFile& file)
{
    return intFromText(file.readKey(names().countSection, names().countKey, "0"));
}

std::vector<MappingSettings> readMappingSettings(const ProfileFile& file)
{
    const LayoutNames& n = names();
    // A stored 20000 is cut to 10000. A negative count passes through min and must return below,
    // before the cast to size_t would make it huge.
    const std::int32_t count = std::min(storedMappingCount(file), kMaxMappingCount);
    std::vector<MappingSettings> mappings;
    if (count <= 0)
        return mappings;
    mappings.resize(static_cast<std::size_t>(count));
    GbkText key;
    for (std::int32_t number = 1; number <= count; ++number) {
        const std::string digits = std::to_string(number);
        const auto fields = fieldsOf(mappings[static_cast<std::size_t>(number - 1)]);
        for (std::size_t k = 0; k < fields.size(); ++k) {
            // For number 12 the first key is "输入地址12". The assign starts afresh from the bare
            // name, so digits of the previous key never pile up.
            key.assign(n.keys[k]).append(digits);
            *fields[k] = file.readKey(n.listSection, key, n.readFailed);
        }
    }
    return mappings;
}

void writeMappingCount(ProfileFile& file, std::int32_t count)
{
    file.writeKey(names().countSection, names().countKey, textFromInt(count));
}

void writeMappingKeys(ProfileFile& file, std::int32_t number, const MappingSettings& values)
{
    const LayoutNames& n = names();
    const std::string digits = std::to_string(number);
    const auto fields = fieldsOf(values);
    GbkText key;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        key.assign(n.keys[k]).append(digits);
        file.writeKey(n.listSection, key, *fields[k]);
    }
}

void rewriteAllMappings(ProfileFile& file, const std::vector<MappingSettings>& mappings)
{
    const auto size = static_cast<std::int32_t>(mappings.size());
    writeMappingCount(file, size);
    for (std::int32_t number = 1; number <= size; ++number)
        writeMappingKeys(file, number, mappings[static_cast<std::size_t>(number - 1)]);
}

ConfigUpdate updateConfigFile(const std::string& path, const std::function<void(ProfileFile&)>& change)
{
    ConfigUpdate update;
    ProfileFile file = ProfileFile::load(path, update.readError);
    // Leaving before the change runs keeps an unreadable file from being replaced by one built
    // without its contents.
    if (update.readError != 0)
        return update;
    change(file);
    update.writeError = file.save(path).error;
    return update;
}
