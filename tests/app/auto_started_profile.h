#pragma once

#include "store/config_file.h"
#include "support/gbk_text.h"

#include <fstream>
#include <string>
#include <vector>

// One mapping of a PortMap.ini written for a test, started when the program
// opens; its remark is "m" and its position.
struct AutoStartedMapping {
    std::string inputAddress = "127.0.0.1";
    std::string inputPort;
    std::string outputAddress = "127.0.0.1";
    std::string outputPort;
};

// The text of a PortMap.ini holding `mappings` (UTF-8 here; GBK in the file).
inline std::string autoStartedProfile(const std::vector<AutoStartedMapping>& mappings)
{
    std::string profile = "[映射数量]\r\n映射总数=" + std::to_string(mappings.size()) + "\r\n[映射列表]\r\n";
    for (std::size_t k = 1; k <= mappings.size(); ++k) {
        const AutoStartedMapping& m = mappings[k - 1];
        const std::string n = std::to_string(k);
        profile += "输入地址" + n + "=" + m.inputAddress + "\r\n输入端口" + n + "=" + m.inputPort + "\r\n输出地址" + n
            + "=" + m.outputAddress + "\r\n输出端口" + n + "=" + m.outputPort + "\r\n映射备注" + n + "=m" + n
            + "\r\n自动启动" + n + "=真\r\n";
    }
    return profile;
}

// Writes that PortMap.ini into `folder`, in GBK as the program keeps it, and
// answers its path.
inline GbkText writeAutoStartedProfile(const std::string& folder, const std::vector<AutoStartedMapping>& mappings)
{
    const GbkText path = configFilePathFor(folder);
    std::ofstream(path, std::ios::binary) << gbk(autoStartedProfile(mappings));
    return path;
}
