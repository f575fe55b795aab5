#include "app/desktop_settings.h"

#include "store/atomic_file.h"

#include <fstream>

namespace {

constexpr const char* kFileName = "desktop-settings.conf";
// A settings file is a few lines; anything larger is not ours.
constexpr std::streamsize kMaxFileSize = std::streamsize { 64 } * 1024;

constexpr std::string_view kKeepInTray = "keepInTray";
constexpr std::string_view kStartAtLogin = "startAtLogin";

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

void readLine(std::string_view line, DesktopSettings& settings)
{
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (value != "true" && value != "false")
        return;
    if (key == kKeepInTray)
        settings.keepInTray = value == "true";
    else if (key == kStartAtLogin)
        settings.startAtLogin = value == "true";
}

} // namespace

std::string desktopSettingsPathFor(const std::string& configFilePath)
{
    const auto slash = configFilePath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : configFilePath.substr(0, slash);
    return folder + "/" + kFileName;
}

DesktopSettings parseDesktopSettings(std::string_view text)
{
    DesktopSettings settings;
    while (!text.empty()) {
        const auto end = text.find('\n');
        readLine(text.substr(0, end), settings);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
    }
    return settings;
}

std::string desktopSettingsText(const DesktopSettings& settings)
{
    const auto flag = [](bool on) { return on ? "true" : "false"; };
    return "# How portmap lives on the desktop; its mappings are in PortMap.ini.\n" + std::string(kKeepInTray) + "="
        + flag(settings.keepInTray) + "\n" + std::string(kStartAtLogin) + "=" + flag(settings.startAtLogin) + "\n";
}

DesktopSettingsFile::DesktopSettingsFile(std::string path)
    : m_path(std::move(path))
{
    std::ifstream in(m_path, std::ios::binary);
    if (!in)
        return;
    std::string text(static_cast<std::size_t>(kMaxFileSize), '\0');
    in.read(text.data(), kMaxFileSize);
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || (in.gcount() == kMaxFileSize && in.peek() != std::char_traits<char>::eof()))
        return;
    m_settings = parseDesktopSettings(text);
}

int DesktopSettingsFile::save(const DesktopSettings& settings)
{
    const SaveResult result = replaceFileAtomically(m_path, desktopSettingsText(settings));
    if (result)
        m_settings = settings;
    return result.error;
}
