/*
 * Writes, finds and removes the desktop entry that starts the program at login. The constructor
 * settles the entry's path once; the other methods work on that path and ask the file system
 * afresh at each call. An empty path stands for an unknown home, and they check for it before they
 * touch a file.
 */
#include "app/login_autostart.h"

#include "app/config_location.h"
#include "store/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Exec's quoting: a double-quoted argument with ", `, $ and \ escaped, then
// the value's own escape of \, and % doubled as field codes ask.
std::string execArgument(const std::string& program)
{
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second pass runs over the result of the first, so the backslashes added there are
    // doubled too: a $ in the path ends as \\$, a backslash as four of them, and 50% as 50%%.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

} // namespace

std::string autostartEntryText(const std::string& program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvia Port Mapper\n"
           "Name[zh_CN]=Quorvia端口映射工具\n"
           "Comment=Keeps the port mappings running from login on, in the system tray\n"
           "Comment[zh_CN]=登录时在系统托盘中启动端口映射\n"
           "Exec="
        + execArgument(program)
        + " --hidden\n"
          "Icon=portmap\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
}

LoginAutostart::LoginAutostart(std::optional<std::string> configHome, std::string program)
    : m_configHome(std::move(configHome))
    , m_program(std::move(program))
{
    if (m_configHome)
        m_entryPath = *m_configHome + "/autostart/" + kProgramName + ".desktop";
}

bool LoginAutostart::entryExists() const
{
    struct stat status { };
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as an
    // entry.
    return !m_entryPath.empty() && ::lstat(m_entryPath.c_str(), &status) == 0;
}

int LoginAutostart::makeEntry() const
{
    if (m_entryPath.empty())
        return ENOENT;
    // The save makes the autostart folder; a new account may lack the
    // configuration folder above it too.
    if (!m_configHome->empty() && ::mkdir(m_configHome->c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return replaceFileAtomically(m_entryPath, autostartEntryText(m_program)).error;
}

int LoginAutostart::removeEntry() const
{
    // The goal is that no entry is left, so a file already missing counts as success. An unknown
    // home does too, while makeEntry answers ENOENT for it.
    if (m_entryPath.empty() || ::unlink(m_entryPath.c_str()) == 0 || errno == ENOENT)
        return 0;
    return errno;
}
