#pragma once

#include <optional>
#include <string>

// The desktop entry that starts the program at login, as XDG autostart
// reads it: $XDG_CONFIG_HOME/autostart/portmap.desktop (~/.config/... when
// that is not set). Such a start opens in the tray (--hidden).
class LoginAutostart {
public:
    // `configHome`: the user's configuration folder, none when no home is
    // known; `program`: the absolute path of the program to start.
    LoginAutostart(std::optional<std::string> configHome, std::string program);

    // Empty when no home is known.
    const std::string& entryPath() const { return m_entryPath; }
    bool entryExists() const;

    // Makes the entry (and the folders to it, for the user alone when new),
    // or removes it. Answers 0, or the errno of the step that failed.
    int makeEntry() const;
    int removeEntry() const;

private:
    std::optional<std::string> m_configHome;
    std::string m_program;
    std::string m_entryPath;
};

// The entry's text for `program`, quoted as the desktop entry format asks.
std::string autostartEntryText(const std::string& program);
