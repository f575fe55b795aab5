#include "store/config_file.h"

GbkText configFilePathFor(const std::string& programDirectory)
{
    std::string directory = programDirectory;
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory + "/PortMap.ini";
}
