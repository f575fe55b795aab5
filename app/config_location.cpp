#include "app/config_location.h"

#include "store/config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

std::optional<std::string> absoluteFolder(const char* value)
{
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> homeFolder()
{
    // An empty or relative HOME counts as unset, and the password database answers instead.
    if (std::optional<std::string> home = absoluteFolder(std::getenv("HOME")))
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry {};
    passwd* found = nullptr;
    // An account without an entry gives a zero result and leaves found null, so both are checked.
    // The entry's strings lie in buffer, which is why the folder is returned as a copy.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return absoluteFolder(found->pw_dir);
}

// "/" itself becomes "", so that appending "/name" gives "/name".
std::string withoutTrailingSlashes(std::string folder)
{
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// The home Debian gives accounts that have none: nothing can be made in it.
constexpr const char* kNoHome = "/nonexistent";

} // namespace

std::optional<std::string> configHome(const ConfigLocationFacts& facts)
{
    if (facts.xdgConfigHome)
        return withoutTrailingSlashes(*facts.xdgConfigHome);
    if (facts.home)
        return withoutTrailingSlashes(*facts.home) + "/.config";
    return std::nullopt;
}

std::optional<std::string> userConfigFolder(const ConfigLocationFacts& facts)
{
    if (!facts.installedCopy && (facts.programDirectoryHoldsFile || facts.programDirectoryWritable))
        return std::nullopt;
    if (std::optional<std::string> home = configHome(facts))
        return home;
    if (facts.installedCopy)
        return std::string(kNoHome) + "/.config";
    return std::nullopt;
}

std::string configFilePathFrom(const ConfigLocationFacts& facts)
{
    if (const std::optional<std::string> base = userConfigFolder(facts))
        return configFilePathFor(*base + "/" + kProgramName);
    return configFilePathFor(facts.programDirectory);
}

void makeUserConfigFolder(const ConfigLocationFacts& facts)
{
    // An empty base stands for the root folder, which needs no making. mkdir makes one level only,
    // and its failure on an existing folder is ignored.
    if (const std::optional<std::string> base = userConfigFolder(facts); base && !base->empty())
        ::mkdir(base->c_str(), 0700);
}

std::string installMarkerPath(const std::string& programDirectory)
{
    return programDirectory + "/" + PORTMAP_INSTALL_MARKER;
}

ConfigLocationFacts configLocationFacts(const std::string& programDirectory)
{
    ConfigLocationFacts facts;
    facts.programDirectory = programDirectory;
    struct stat status { };
    const std::string beside = configFilePathFor(programDirectory);
    // Only "no such file" says the folder has none; a folder that cannot be
    // searched may hold one.
    facts.programDirectoryHoldsFile = ::lstat(beside.c_str(), &status) == 0 || errno != ENOENT;
    facts.programDirectoryWritable = ::faccessat(AT_FDCWD, programDirectory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    facts.installedCopy = ::access(installMarkerPath(programDirectory).c_str(), F_OK) == 0;
    facts.xdgConfigHome = absoluteFolder(std::getenv("XDG_CONFIG_HOME"));
    facts.home = homeFolder();
    return facts;
}
