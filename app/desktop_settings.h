#pragma once

#include <string>
#include <string_view>

// How the program lives on the desktop beyond its window. Kept in a file of
// its own beside PortMap.ini, never in it: PortMap.ini holds mappings only.
struct DesktopSettings {
    // 关闭窗口时保留在托盘: closing the window hides it, the relay goes on.
    bool keepInTray = false;
    // 登录时启动: the user asked for an autostart entry.
    bool startAtLogin = false;

    bool operator==(const DesktopSettings&) const = default;
};

// The settings file in the folder of `configFilePath`.
std::string desktopSettingsPathFor(const std::string& configFilePath);

// "key=true" lines; anything else (garbage, other keys, other values) is
// passed over, so a damaged file gives the defaults for what it lacks.
DesktopSettings parseDesktopSettings(std::string_view text);
std::string desktopSettingsText(const DesktopSettings& settings);

// The settings file as the program uses it: read once, written only when the
// user changes a setting, so a file the program cannot read or make sense
// of stays as it is until then.
class DesktopSettingsFile {
public:
    // Reads `path`; a missing, unreadable or garbled file gives the defaults.
    explicit DesktopSettingsFile(std::string path);

    const DesktopSettings& settings() const { return m_settings; }
    const std::string& path() const { return m_path; }

    // Saves `settings` (atomically; the folder is made, for the user alone,
    // when missing). Answers 0 and keeps them, or the errno of the failure
    // and keeps the earlier ones.
    int save(const DesktopSettings& settings);

private:
    std::string m_path;
    DesktopSettings m_settings;
};
