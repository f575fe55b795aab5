#include "store/config_file.h"

GbkText configFilePathFor(const std::string& programDirectory)
{
    std::string directory = programDirectory;
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory + "/PortMap.ini";
}

void loadMappings(const GbkText& configFilePath, MappingTable& table, MappingList& list)
{
    (void)configFilePath;
    list.deleteAllRows();
    table.clear();
}
