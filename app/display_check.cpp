/*
 * Catches the want of a display in two steps. missingDisplayReason judges from the environment
 * alone, without touching Qt. A display that is named may still fail to open; for that case
 * NoDisplayGuard puts endOnFatal in the path of Qt's messages, which reports through
 * reportNoDisplay and ends the process. The handler is a plain function without an object, so the
 * one it replaced is kept in a file-wide variable.
 */
#include "app/display_check.h"

#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

QtMessageHandler previousHandler = nullptr;

bool isSet(const char* value)
{
    // An empty variable counts as unset, just like a missing one.
    return value && value[0] != '\0';
}

void endOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (previousHandler)
            previousHandler(type, context, message);
        return;
    }
    // Qt's own words advise reinstalling, which never helps here.
    static_cast<void>(message);
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string named;
    if (isSet(display))
        named += std::string(" DISPLAY=") + display;
    if (isSet(wayland))
        named += std::string(" WAYLAND_DISPLAY=") + wayland;
    reportNoDisplay("the display cannot be opened (" + (named.empty() ? std::string(" none named") : named) + " )");
    // Qt's state is half made; nothing of the program exists yet to end well.
    ::_exit(1);
}

} // namespace

std::optional<std::string> missingDisplayReason(const std::function<const char*(const char*)>& variable)
{
    // "xcb:option", "wayland;xcb": the first platform named is the one tried.
    std::string_view platform = isSet(variable("QT_QPA_PLATFORM")) ? variable("QT_QPA_PLATFORM") : "";
    platform = platform.substr(0, platform.find_first_of(":;"));
    const bool x11 = isSet(variable("DISPLAY"));
    const bool wayland = isSet(variable("WAYLAND_DISPLAY"));
    // A named platform such as "offscreen" matches none of the three tests and falls through to
    // nullopt.
    if (platform.empty() && !x11 && !wayland)
        return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    if (platform == "xcb" && !x11)
        return "DISPLAY is not set";
    // The prefix also takes in names such as "wayland-egl".
    if (platform.starts_with("wayland") && !wayland)
        return "WAYLAND_DISPLAY is not set";
    return std::nullopt;
}

NoDisplayGuard::NoDisplayGuard()
{
    // Only one guard may live at a time: a second would store endOnFatal as its own predecessor,
    // and a non-fatal message would then call it without end.
    previousHandler = qInstallMessageHandler(endOnFatal);
}

NoDisplayGuard::~NoDisplayGuard()
{
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

void reportNoDisplay(const std::string& reason)
{
    std::cerr << "portmap: cannot start: no display: " << reason
              << ".\nThe program shows a window; start it on a graphical desktop." << std::endl;
}
