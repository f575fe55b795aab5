#pragma once

#include <optional>
#include <string>

// What decides where PortMap.ini lives.
struct ConfigLocationFacts {
    std::string programDirectory;
    // The folder already holds a PortMap.ini of any kind (a file, a link, one
    // that cannot be read): it is the user's, and stays where it is.
    bool programDirectoryHoldsFile = false;
    bool programDirectoryWritable = false;
    // Set and absolute, or nothing; a relative one is no base (XDG rule).
    std::optional<std::string> xdgConfigHome;
    std::optional<std::string> home;
};

// The program's name: its folder under the user's configuration folder, the
// name of its desktop entry and icon.
inline constexpr const char* kProgramName = "portmap";

// PortMap.ini beside the program when the folder holds one or may be written
// (a copy unpacked or built anywhere keeps its settings with it); otherwise,
// for an installed program in a folder of the system,
// $XDG_CONFIG_HOME/portmap/PortMap.ini, or ~/.config/portmap/PortMap.ini when
// that is not set. With no home folder known either, beside the program,
// where a save then fails as any failed save does. The folder under the
// configuration folder is made by the first save.
std::string configFilePathFrom(const ConfigLocationFacts& facts);

// The user's configuration folder ($XDG_CONFIG_HOME, or ~/.config) when the
// file lives under it, nothing when it lives beside the program.
std::optional<std::string> userConfigFolder(const ConfigLocationFacts& facts);

// Makes the user's configuration folder, for the user alone, when the file
// lives under it and a new account has none yet: the first save makes only
// the program's own folder in it. Failing to make it is no error here; that
// save then fails and says so.
void makeUserConfigFolder(const ConfigLocationFacts& facts);

// The facts of this process for the program in `programDirectory`: the
// folder as the file system answers for the effective user, the environment,
// the user's entry in the password database when HOME is not set.
ConfigLocationFacts configLocationFacts(const std::string& programDirectory);
