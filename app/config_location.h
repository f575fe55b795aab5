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
    // The program was put in place by `cmake --install` or its package (the
    // install leaves a marker under its data folder): the folder is the
    // system's, shared by every user, whoever may write it.
    bool installedCopy = false;
    // Set and absolute, or nothing; a relative one is no base (XDG rule).
    std::optional<std::string> xdgConfigHome;
    std::optional<std::string> home;
};

// The program's name: its folder under the user's configuration folder, the
// name of its desktop entry and icon.
inline constexpr const char* kProgramName = "portmap";

// For an installed copy, always $XDG_CONFIG_HOME/portmap/PortMap.ini, or
// ~/.config/portmap/PortMap.ini when that is not set (root's in /root), never
// beside the program; with no home known, under /nonexistent, where a save
// fails and says so. For any other copy, PortMap.ini beside the program when
// the folder holds one or may be written (a copy unpacked or built anywhere
// keeps its settings with it), else in the user's folder as an installed
// one; with no home known either, beside the program, where a save then
// fails as any failed save does. The folder under the configuration folder
// is made by the first save.
std::string configFilePathFrom(const ConfigLocationFacts& facts);

// The user's configuration folder ($XDG_CONFIG_HOME, or ~/.config), when a
// home is known. The desktop's autostart folder is under it too.
std::optional<std::string> configHome(const ConfigLocationFacts& facts);

// The user's configuration folder ($XDG_CONFIG_HOME, or ~/.config) when the
// file lives under it, nothing when it lives beside the program.
std::optional<std::string> userConfigFolder(const ConfigLocationFacts& facts);

// Makes the user's configuration folder, for the user alone, when the file
// lives under it and a new account has none yet: the first save makes only
// the program's own folder in it. Failing to make it is no error here; that
// save then fails and says so.
void makeUserConfigFolder(const ConfigLocationFacts& facts);

// Where the install puts its marker, relative to the program's folder.
std::string installMarkerPath(const std::string& programDirectory);

// The facts of this process for the program in `programDirectory`: the
// folder as the file system answers for the effective user, the install
// marker, the environment, the user's entry in the password database when
// HOME is not set.
ConfigLocationFacts configLocationFacts(const std::string& programDirectory);
